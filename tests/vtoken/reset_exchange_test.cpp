// The password-reset exchange as it reaches the token: the request's inner
// layer enciphered under the key from "R5_KEY" with padding, the outer
// layer under an imported key, the response deciphered by the token with
// its non-pad last block left alone, and the pin_block accepted by
// RemoteUnblockPin against the challenge of the request.
#include "token_fixture.h"

#include <cstring>

namespace r5::test {
namespace {

constexpr uint32_t tdes_ecb = 0x80000241;

uint16_t id_of(const bytes &reply) {
    return reply.size() == 4 ? static_cast<uint16_t>((reply[0] << 8) | reply[1]) : uint16_t{0};
}

class reset_exchange : public token_fixture {
protected:
    // Runs Init/Update/Final as the host does for a whole message.
    bytes crypt(bool encrypt, uint16_t app, uint16_t cont, uint16_t key, const bytes &in, uint32_t padding) {
        EXPECT_EQ(sw_of(s().cipher_init(encrypt, app, cont, key, {}, padding)), 0x9000);
        size_t hold = (!encrypt && padding == 1) ? 8 : in.size() % 8;
        bytes head(in.begin(), in.end() - static_cast<long>(hold));
        bytes tail(in.end() - static_cast<long>(hold), in.end());
        bytes u = s().cipher_step(encrypt, false, app, cont, key, head);
        bytes f = s().cipher_step(encrypt, true, app, cont, key, tail);
        EXPECT_EQ(sw_of(u), 0x9000);
        EXPECT_EQ(sw_of(f), 0x9000);
        return data_of(u) + data_of(f);
    }
};

TEST_F(reset_exchange, request_and_response_through_the_token) {
    const bytes main_key = range_bytes(0, 24);
    uint16_t app = s().open_product_app();
    ASSERT_EQ(app, 1);

    // Request: R, N, then the record enciphered by the token.
    bytes r = data_of(s().gen_random(16));
    bytes n = data_of(s().gen_random(16, 1));
    ASSERT_EQ(r.size(), 16u);
    ASSERT_EQ(n.size(), 16u);
    bytes record(128, 0);
    std::copy(r.begin(), r.end(), record.begin());
    std::copy(n.begin(), n.end(), record.begin() + 16);
    std::memcpy(&record[32], "R5VT0001", 8);
    std::memcpy(&record[64], "helpdesk ticket 7", 17);
    std::memcpy(&record[96], "2026-01-02 03:04:05", 19);

    uint16_t cont = s().open_session_container(app);
    uint16_t storage_key = id_of(s().set_session_key_from_file(app, cont, tdes_ecb));
    ASSERT_NE(storage_key, 0);
    bytes inner = crypt(true, app, cont, storage_key, record, 1);
    ASSERT_EQ(inner.size(), 136u);
    bytes padded = record + bytes(8, 0x08);
    EXPECT_EQ(inner, evp_crypt("DES-EDE3-ECB", main_key, {}, padded, true));
    ASSERT_EQ(sw_of(s().destroy_session_key(app, cont, storage_key)), 0x9000);

    uint16_t scont = s().open_session_container(2);
    bytes request_key = r + to_bytes("40718253");
    uint16_t rk = id_of(s().set_session_key(2, scont, tdes_ecb, request_key));
    ASSERT_NE(rk, 0);
    bytes outer = crypt(true, 2, scont, rk, inner, 0);
    EXPECT_EQ(outer, evp_crypt("DES-EDE3-ECB", request_key, {}, inner, true));

    // Response, made by the administrator's host: T = R' | P[16..127] | pin_block.
    const std::string new_pin = "reset-to-this";
    bytes h = sha1_of(to_bytes("87654321") + bytes(8, 0));
    h.resize(16);
    bytes pin_block = protected_block(h, to_bytes(new_pin)) + pin_mac(h, n, to_bytes(new_pin));
    ASSERT_EQ(pin_block.size(), 20u);
    bytes t = range_bytes(0x70, 16) + bytes(record.begin() + 16, record.end()) + pin_block;
    ASSERT_EQ(t.size(), 148u);
    bytes response_inner = evp_crypt("DES-EDE3-ECB", main_key, {}, t + bytes(4, 0), true);

    // The token deciphers it with padding on; the last block is no pad.
    uint16_t key2 = id_of(s().set_session_key_from_file(app, cont, tdes_ecb));
    bytes opened = crypt(false, app, cont, key2, response_inner, 1);
    ASSERT_EQ(opened.size(), 152u);
    EXPECT_EQ(bytes(opened.begin(), opened.begin() + 148), t);

    EXPECT_EQ(sw_of(s().run(apdu_ext(0x84, 0x1A, 1, 0, bytes{0x00, 0x01} + pin_block, -1))), 0x9000);
    EXPECT_EQ(sw_of(s().verify_pin(app, 1, new_pin)), 0x9000);
    // The challenge is spent: the same response cannot be replayed.
    EXPECT_EQ(sw_of(s().run(apdu_ext(0x84, 0x1A, 1, 0, bytes{0x00, 0x01} + pin_block, -1))), 0x6985);
}

}  // namespace
}  // namespace r5::test
