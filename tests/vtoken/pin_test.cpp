// PIN proofs from the wire: VerifyPin blocks against the challenge,
// ChangePin and UnblockPin MACs against the challenge buffer, the remote
// unblock against the 16-byte challenge; tries, 63Cx, locking, and the
// security state they leave behind.
#include "token_fixture.h"

namespace r5::test {
namespace {

// These are the PIN type values passed as P2, or through the pin-type argument, of the PIN
// commands.
constexpr uint8_t admin_type = 0;
constexpr uint8_t user_type = 1;

class pin_checks : public token_fixture {
protected:
    // An ASSERT here stops the test before its body runs if the product application does not open
    // as number 1.
    void SetUp() override {
        app_ = s().open_product_app();
        ASSERT_EQ(app_, 1);
    }
    // The control channel reports both counters as "user N admin M".
    std::string tries() { return vt_.control("tries"); }
    // Status of a write to "R5_UserStorage", which needs the user.
    uint16_t user_write_status() { return sw_of(s().write_file(app_, "R5_UserStorage", 0, {1})); }
    uint16_t admin_write_status() { return sw_of(s().write_file(app_, "R5_Config", 0, {1})); }

    uint16_t app_ = 0;
};

TEST_F(pin_checks, right_pins_verify_and_grant_their_own_rights_only) {
    // Before any PIN is verified both writes are refused, and verifying the user PIN grants no
    // admin right.
    EXPECT_EQ(user_write_status(), 0x6982);
    EXPECT_EQ(admin_write_status(), 0x6982);
    ASSERT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
    EXPECT_EQ(user_write_status(), 0x9000);
    EXPECT_EQ(admin_write_status(), 0x6982);
    ASSERT_EQ(sw_of(s().verify_pin(app_, admin_type, "87654321")), 0x9000);
    EXPECT_EQ(admin_write_status(), 0x9000);
}

TEST_F(pin_checks, wrong_pin_counts_down_then_locks) {
    // Six wrong tries give 63C5 down to 63C0: the low nibble is the number of tries left.
    for (int left = 5; left >= 0; --left) {
        bytes r = s().verify_pin(app_, user_type, "00000000");
        EXPECT_EQ(sw_of(r), 0x63C0 | left) << "tries left " << left;
    }
    EXPECT_EQ(tries(), "user 0 admin 6");
    // Locked: even the right PIN is refused and the counter stays at 0.
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x6983);
    bytes info = data_of(s().get_pin_info(app_, user_type));
    EXPECT_EQ(hex(info), "060001");
}

// Two failures take the admin counter from 6 to 4, and one success puts it back to 6.
TEST_F(pin_checks, success_restores_the_tries) {
    EXPECT_EQ(sw_of(s().verify_pin(app_, admin_type, "1")), 0x63C5);
    EXPECT_EQ(sw_of(s().verify_pin(app_, admin_type, "2")), 0x63C4);
    EXPECT_EQ(tries(), "user 6 admin 4");
    EXPECT_EQ(sw_of(s().verify_pin(app_, admin_type, "87654321")), 0x9000);
    EXPECT_EQ(tries(), "user 6 admin 6");
}

TEST_F(pin_checks, a_challenge_proves_one_pin_once) {
    bytes c = data_of(s().gen_random(8));
    ASSERT_EQ(c.size(), 8u);
    bytes d = {0x00, 0x01};
    // The 8-byte challenge becomes a 16-byte protected block, because (8 + 2) / 16 + 1 = 1 block.
    // It is sent by hand so that the exact same block can be replayed.
    d = d + protected_block(pin_key("12345678"), c);
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x80, 0x18, 0, user_type, d, -1))), 0x9000);
    // The same block again: the challenge is spent.
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x80, 0x18, 0, user_type, d, -1))), 0x6985);
    // After a new challenge the old block no longer matches: a failed try.
    ASSERT_EQ(sw_of(s().gen_random(8)), 0x9000);
    // After a fresh challenge the old block decrypts to the wrong value, so it counts as a wrong
    // PIN and uses one try.
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x80, 0x18, 0, user_type, d, -1))), 0x63C5);
}

TEST_F(pin_checks, failed_verify_clears_that_pin_type_only) {
    ASSERT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
    ASSERT_EQ(sw_of(s().verify_pin(app_, admin_type, "87654321")), 0x9000);
    // Only the user right is dropped by the failed user verify; the admin right verified before it
    // survives.
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "bad")), 0x63C5);
    EXPECT_EQ(user_write_status(), 0x6982);
    EXPECT_EQ(admin_write_status(), 0x9000);
}

TEST_F(pin_checks, close_application_and_restart_clear_the_security_state) {
    ASSERT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
    EXPECT_EQ(sw_of(s().close_application(app_)), 0x9000);
    EXPECT_EQ(user_write_status(), 0x6982);

    ASSERT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
    vt_.restart();
    reconnect();
    EXPECT_EQ(user_write_status(), 0x6982);
}

TEST_F(pin_checks, security_state_is_per_application) {
    // Verifying in application 2 must not open writes in application 1.
    ASSERT_EQ(sw_of(s().verify_pin(2, user_type, "12345678")), 0x9000);
    EXPECT_EQ(user_write_status(), 0x6982);
}

TEST_F(pin_checks, change_pin_takes_the_new_pin) {
    ASSERT_EQ(sw_of(s().change_pin(app_, user_type, "12345678", "new-pin-1")), 0x9000);
    // The PIN information is read back after the change and must match the expected bytes.
    EXPECT_EQ(hex(data_of(s().get_pin_info(app_, user_type))), "060600");
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x63C5);
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "new-pin-1")), 0x9000);
    // Kept across a restart.
    vt_.restart();
    reconnect();
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "new-pin-1")), 0x9000);
}

TEST_F(pin_checks, change_pin_with_a_bad_mac_takes_a_try_and_changes_nothing) {
    ASSERT_EQ(sw_of(s().verify_pin(app_, admin_type, "87654321")), 0x9000);
    bytes c = data_of(s().gen_random(8));
    // The 8-byte challenge is zero-filled to 16 bytes and used as the CBC IV of the MAC. Flipping
    // one bit of the MAC must cost an admin try and leave the admin PIN unchanged.
    c.resize(16, 0);
    bytes key = pin_key("87654321");
    bytes mac = pin_mac(key, c, to_bytes("other"));
    mac[0] ^= 1;
    bytes d = bytes{0x00, 0x01} + protected_block(key, to_bytes("other")) + mac;
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x84, 0x16, 0, admin_type, d, -1))), 0x63C5);
    EXPECT_EQ(sw_of(s().verify_pin(app_, admin_type, "87654321")), 0x9000);
}

TEST_F(pin_checks, change_pin_under_a_wrong_old_pin_fails) {
    bytes c = data_of(s().gen_random(8));
    c.resize(16, 0);
    // Block and MAC are both made under the key of a wrong old PIN, so the token's check fails,
    // and the user PIN still verifies afterwards.
    bytes key = pin_key("wrong-old");
    bytes d = bytes{0x00, 0x01} + protected_block(key, to_bytes("xyz")) + pin_mac(key, c, to_bytes("xyz"));
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x84, 0x16, 0, user_type, d, -1))), 0x63C5);
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
}

TEST_F(pin_checks, unblock_sets_the_user_pin_and_restores_its_tries) {
    // Six wrong tries lock the user PIN before the unblock.
    for (int i = 0; i < 6; ++i)
        s().verify_pin(app_, user_type, "x");
    ASSERT_EQ(tries(), "user 0 admin 6");
    ASSERT_EQ(sw_of(s().unblock_pin(app_, "87654321", "fresh")), 0x9000);
    EXPECT_EQ(tries(), "user 6 admin 6");
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "fresh")), 0x9000);
}

TEST_F(pin_checks, unblock_with_a_wrong_admin_pin_takes_an_admin_try) {
    // The unblock is proven with the admin PIN, so a wrong one costs an admin try and leaves the
    // user PIN as it was.
    EXPECT_EQ(sw_of(s().unblock_pin(app_, "00000000", "fresh")), 0x63C5);
    EXPECT_EQ(tries(), "user 6 admin 5");
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "12345678")), 0x9000);
}

TEST_F(pin_checks, remote_unblock_checks_the_latest_16_byte_challenge) {
    ASSERT_EQ(sw_of(s().remote_unblock(app_, "87654321", "remote13chars")), 0x9000);
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, "remote13chars")), 0x9000);

    // A pin_block made for an older challenge is refused and costs an admin try.
    bytes n_old = data_of(s().gen_random(16, 1));
    ASSERT_EQ(sw_of(s().gen_random(16, 1)), 0x9000);
    // The PIN followed by 8 zero bytes, hashed with SHA-1 and cut to 16 bytes; for this
    // 8-character PIN that is the same key pin_key gives.
    bytes h = sha1_of(to_bytes("87654321") + bytes(8, 0));
    h.resize(16);
    // The MAC uses n_old as its IV, while the token now holds the later 16-byte challenge, so the
    // proof fails and costs an admin try.
    bytes d =
        bytes{0x00, 0x01} + protected_block(h, to_bytes("again")) + pin_mac(h, n_old, to_bytes("again"));
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x84, 0x1A, 1, 0, d, -1))), 0x63C5);
    EXPECT_EQ(tries(), "user 6 admin 5");
}

TEST_F(pin_checks, admin_lock_stops_every_unblock) {
    // Six wrong admin tries lock the admin PIN. After that, both unblock paths and the admin PIN
    // change end with 6983.
    for (int left = 5; left >= 0; --left)
        EXPECT_EQ(sw_of(s().verify_pin(app_, admin_type, "nope")), 0x63C0 | left);
    EXPECT_EQ(sw_of(s().unblock_pin(app_, "87654321", "fresh")), 0x6983);
    EXPECT_EQ(sw_of(s().remote_unblock(app_, "87654321", "fresh")), 0x6983);
    EXPECT_EQ(sw_of(s().change_pin(app_, admin_type, "87654321", "x")), 0x6983);
}

TEST_F(pin_checks, long_pins_use_the_longer_verify_key) {
    // A 20-character PIN is hashed in full by pin_key, so a key made from its first 16 characters
    // differs and counts as a failed try.
    const std::string long_pin = "0123456789abcdefghij";  // 20 characters
    ASSERT_EQ(sw_of(s().change_pin(app_, user_type, "12345678", long_pin)), 0x9000);
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, long_pin)), 0x9000);
    // The 16-byte key of the first 16 characters does not verify it.
    EXPECT_EQ(sw_of(s().verify_pin(app_, user_type, long_pin.substr(0, 16))), 0x63C5);
}

}  // namespace
}  // namespace r5::test
