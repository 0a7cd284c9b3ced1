// Files, secure storage at rest, session keys and their slot limit,
// ciphers and digests, checked from the wire against OpenSSL.
#include "token_fixture.h"

namespace r5::test {
namespace {

// This is the same algorithm value as the Tdes3Ecb row of cipher_cases.
constexpr uint32_t alg_3des_ecb = 0x80000241;

// SetUp opens the product application and requires handle 1. app_ is 0 until then.
class storage : public token_fixture {
protected:
    void SetUp() override {
        app_ = s().open_product_app();
        ASSERT_EQ(app_, 1);
    }
    // The PIN type is 1 for the user and 0 for the admin.
    void login_user() { ASSERT_EQ(sw_of(s().verify_pin(app_, 1, "12345678")), 0x9000); }
    void login_admin() { ASSERT_EQ(sw_of(s().verify_pin(app_, 0, "87654321")), 0x9000); }
    // This opens the session container, which must be 1, and imports a key from R5_KEY. It returns
    // the key number only when the reply is exactly two ID bytes plus the status, so 00 05 90 00
    // gives 5. Any other reply gives 0, which callers check for.
    uint16_t key_from_file(uint32_t alg = alg_3des_ecb) {
        uint16_t c = s().open_session_container(app_);
        EXPECT_EQ(c, 1);
        bytes r = s().set_session_key_from_file(app_, c, alg);
        EXPECT_EQ(sw_of(r), 0x9000);
        return r.size() == 4 ? static_cast<uint16_t>((r[0] << 8) | r[1]) : uint16_t{0};
    }

    uint16_t app_ = 0;
};

TEST_F(storage, file_rights_follow_the_verified_pin) {
    struct access {
        const char *file;
        bool write;
        uint16_t anyone, user, admin;
    };
    // These are the expected statuses for each file and direction, one column for each login
    // state.
    const access table[] = {
        {"R5_Config", false, 0x9000, 0x9000, 0x9000},      {"R5_Config", true, 0x6982, 0x6982, 0x9000},
        {"R5_UserStorage", false, 0x9000, 0x9000, 0x9000}, {"R5_UserStorage", true, 0x6982, 0x9000, 0x6982},
        {"R5_SafeStorage", false, 0x6982, 0x6982, 0x9000}, {"R5_SafeStorage", true, 0x6982, 0x6982, 0x9000},
        {"R5_Seed", false, 0x6982, 0x6982, 0x6982},        {"R5_Seed", true, 0x6982, 0x6982, 0x9000},
        {"R5_KEY", false, 0x6982, 0x6982, 0x6982},
    };
    auto status = [&](const access &a) {
        // A write puts one byte, 0x5A, at offset 0; a read asks for one byte at offset 0. Only the
        // status is compared, so the content left behind does not matter.
        return sw_of(a.write ? s().write_file(app_, a.file, 0, {0x5A}) : s().read_file(app_, a.file, 0, 1));
    };
    for (const auto &a : table)
        EXPECT_EQ(status(a), a.anyone) << a.file << (a.write ? " write" : " read") << " by anyone";
    login_user();
    for (const auto &a : table)
        EXPECT_EQ(status(a), a.user) << a.file << (a.write ? " write" : " read") << " by the user";
    // The application is closed before the admin logs in. The table expects the admin to be
    // refused the R5_UserStorage write that the user was allowed, so the user's rights must not
    // carry over.
    ASSERT_EQ(sw_of(s().close_application(app_)), 0x9000);
    login_admin();
    for (const auto &a : table)
        EXPECT_EQ(status(a), a.admin) << a.file << (a.write ? " write" : " read") << " by the admin";
}

// The test treats R5_UserStorage as 8192 bytes. Offset 7168 with 1024 bytes ends exactly at 8192,
// while offset 7169 would end at 8193.
TEST_F(storage, writes_within_the_file_and_refuses_past_its_end) {
    login_user();
    bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ 0x5C);
    EXPECT_EQ(sw_of(s().write_file(app_, "R5_UserStorage", 8192 - 1024, data)), 0x9000);
    EXPECT_EQ(data_of(s().read_file(app_, "R5_UserStorage", 8192 - 1024, 1024)), data);
    EXPECT_EQ(sw_of(s().write_file(app_, "R5_UserStorage", 8192 - 1023, data)), 0x6A84);
    // Reading again after the refused write shows that no part of it was stored.
    EXPECT_EQ(data_of(s().read_file(app_, "R5_UserStorage", 8192 - 1024, 1024)), data);
}

TEST_F(storage, secure_storage_is_kept_enciphered_under_the_main_key) {
    login_user();
    uint16_t key = key_from_file();
    ASSERT_NE(key, 0);
    // The text is 43 bytes. Written at offset 3, it covers bytes 3 to 45, which lie in six 8-byte
    // blocks, so the 48 raw bytes cover every block the write touched.
    bytes plain = to_bytes("secret text that spans more than one block!");
    ASSERT_EQ(sw_of(s().crypt_write(app_, 3, plain, 1, key)), 0x9000);
    bytes back = s().crypt_read(app_, 3, static_cast<uint16_t>(plain.size()), 1, key);
    EXPECT_EQ(sw_of(back), 0x9000);
    EXPECT_EQ(data_of(back), plain);

    // Raw read by the administrator: what Triple DES under bytes 0-23 of
    // "R5_KEY" (00 01 .. 17) makes of the plain content, block by block.
    ASSERT_EQ(sw_of(s().close_application(app_)), 0x9000);
    // According to the access table, only the admin may read R5_SafeStorage without the cipher.
    login_admin();
    bytes raw = data_of(s().read_file(app_, "R5_SafeStorage", 0, 48));
    ASSERT_EQ(raw.size(), 48u);
    // Untouched blocks hold their old stored bytes (zeros), so the plain view
    // of the first block is the decryption of zeros with the write laid on it.
    bytes expected_plain = evp_crypt("DES-EDE3-ECB", range_bytes(0, 24), {}, bytes(48, 0), false);
    // The plain text goes into the decrypted zeros at offset 3, matching crypt_write's offset.
    std::copy(plain.begin(), plain.end(), expected_plain.begin() + 3);
    EXPECT_EQ(raw, evp_crypt("DES-EDE3-ECB", range_bytes(0, 24), {}, expected_plain, true));
}

// The key is imported before any login, so only the missing user login causes the first two
// refusals.
TEST_F(storage, secure_storage_needs_the_user_and_a_key) {
    uint16_t key = key_from_file();
    EXPECT_EQ(sw_of(s().crypt_read(app_, 0, 8, 1, key)), 0x6982);
    EXPECT_EQ(sw_of(s().crypt_write(app_, 0, {1, 2}, 1, key)), 0x6982);
    login_user();
    // Adding 50 gives a key number that was never issued, so the lookup fails.
    EXPECT_EQ(sw_of(s().crypt_read(app_, 0, 8, 1, static_cast<uint16_t>(key + 50))), 0x6A88);
    // Offset 4090 plus 7 bytes ends at 4097, one byte past a 4096-byte store, so the whole write
    // is refused.
    EXPECT_EQ(sw_of(s().crypt_write(app_, 4090, bytes(7, 1), 1, key)), 0x6A84);
    // Reading at the end gives nothing more, which ends a host's read loop.
    bytes end = s().crypt_read(app_, 4096, 512, 1, key);
    EXPECT_EQ(sw_of(end), 0x9000);
    EXPECT_TRUE(data_of(end).empty());
}

// Eight keys fit in application 2's container, and the ninth is refused. The product application's
// file import is refused as well, so the eight slots are shared by both applications.
TEST_F(storage, key_slots_run_out_with_6a84_and_free_up_on_destroy) {
    uint16_t c = s().open_session_container(2);
    ASSERT_EQ(c, 1);
    std::vector<uint16_t> ids;
    for (int i = 0; i < 8; ++i) {
        bytes r = s().set_session_key(2, c, alg_3des_ecb, range_bytes(static_cast<uint8_t>(i), 24));
        ASSERT_EQ(sw_of(r), 0x9000) << "key " << i;
        ids.push_back(static_cast<uint16_t>((r[0] << 8) | r[1]));
    }
    EXPECT_EQ(sw_of(s().set_session_key(2, c, alg_3des_ecb, bytes(24, 9))), 0x6A84);
    EXPECT_EQ(sw_of(s().set_session_key_from_file(app_, s().open_session_container(app_), alg_3des_ecb)),
              0x6A84);
    ASSERT_EQ(sw_of(s().destroy_session_key(2, c, ids[3])), 0x9000);
    // Destroying the same key a second time finds nothing.
    EXPECT_EQ(sw_of(s().destroy_session_key(2, c, ids[3])), 0x6A88);
    // The slot freed by destroying key 3 takes the new key.
    EXPECT_EQ(sw_of(s().set_session_key(2, c, alg_3des_ecb, bytes(24, 9))), 0x9000);
}

// Three keys of application 2 plus one product key use four slots. An encryption is started on the
// first key so that closing the application can be shown to end it.
TEST_F(storage, closing_an_application_ends_the_session_keys_of_that_application_only) {
    uint16_t c = s().open_session_container(2);
    ASSERT_EQ(c, 1);
    std::vector<uint16_t> session_ids;
    for (int i = 0; i < 3; ++i) {
        bytes r = s().set_session_key(2, c, alg_3des_ecb, range_bytes(static_cast<uint8_t>(i), 24));
        ASSERT_EQ(sw_of(r), 0x9000);
        session_ids.push_back(static_cast<uint16_t>((r[0] << 8) | r[1]));
    }
    uint16_t product_key = key_from_file();
    ASSERT_NE(product_key, 0);
    ASSERT_EQ(sw_of(s().cipher_init(true, 2, c, session_ids[0], {}, 0)), 0x9000);

    ASSERT_EQ(sw_of(s().close_application(2)), 0x9000);
    for (uint16_t id : session_ids)
        EXPECT_EQ(sw_of(s().destroy_session_key(2, c, id)), 0x6A88) << id;
    EXPECT_EQ(sw_of(s().cipher_step(true, true, 2, c, session_ids[0], bytes(8, 1))), 0x6A88);
    // The product application's key is untouched, and seven slots are free.
    EXPECT_EQ(sw_of(s().cipher_init(true, app_, 1, product_key, {}, 0)), 0x9000);
    // Seven slots are free because only the product key remains of the eight.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(sw_of(s().set_session_key(2, c, alg_3des_ecb, bytes(24, 5))), 0x9000) << i;
    EXPECT_EQ(sw_of(s().set_session_key(2, c, alg_3des_ecb, bytes(24, 5))), 0x6A84);
}

// Each key is 32 bytes of 0x01. The refusal must come from the algorithm value alone.
TEST_F(storage, unsupported_algorithms_are_refused_at_import) {
    uint16_t c = s().open_session_container(2);
    for (uint32_t alg : {0x101u, 0x102u, 0x201u, 0x404u, 0x408u, 0x410u, 0x80000243u, 0x7u})
        EXPECT_EQ(sw_of(s().set_session_key(2, c, alg, bytes(32, 1))), 0x6A80) << std::hex << alg;
}

// Fields: alg is the value sent to the token, evp is the OpenSSL cipher used for comparison,
// key_len is the number of leading key bytes the token uses, block is the block size, and cbc
// tells whether an IV is sent.
struct cipher_case {
    const char *name;
    uint32_t alg;
    const char *evp;
    size_t key_len;
    size_t block;
    bool cbc;
};

const cipher_case cipher_cases[] = {
    {"DesEcb", 0x80000211, "DES-EDE3-ECB", 8, 8, false},
    {"DesCbc", 0x80000212, "DES-EDE3-CBC", 8, 8, true},
    {"Tdes2Ecb", 0x80000221, "DES-EDE-ECB", 16, 8, false},
    {"Tdes2Cbc", 0x80000222, "DES-EDE-CBC", 16, 8, true},
    {"Tdes3Ecb", 0x80000241, "DES-EDE3-ECB", 24, 8, false},
    {"Tdes3Cbc", 0x80000242, "DES-EDE3-CBC", 24, 8, true},
    {"Aes128Ecb", 0x80000111, "AES-128-ECB", 16, 16, false},
    {"Aes128Cbc", 0x80000112, "AES-128-CBC", 16, 16, true},
    {"Aes192Ecb", 0x80000121, "AES-192-ECB", 24, 16, false},
    {"Aes192Cbc", 0x80000122, "AES-192-CBC", 24, 16, true},
    {"Aes256Ecb", 0x80000141, "AES-256-ECB", 32, 16, false},
    {"Aes256Cbc", 0x80000142, "AES-256-CBC", 32, 16, true},
    {"Sm4Ecb", 0x401, "SM4-ECB", 16, 16, false},
    {"Sm4Cbc", 0x402, "SM4-CBC", 16, 16, true},
};

// This makes gtest print the row name instead of raw struct bytes in failure messages.
void PrintTo(const cipher_case &c, std::ostream *os) { *os << c.name; }

class ciphers : public storage, public ::testing::WithParamInterface<cipher_case> {
protected:
    // OpenSSL's view: single DES as K|K|K.
    bytes evp_key(const bytes &key) const {
        // An 8-byte key K becomes K|K|K. Three-key EDE with three equal keys reduces to single
        // DES, so the DES-EDE3 ciphers reproduce DesEcb and DesCbc.
        if (GetParam().key_len == 8)
            return key + key + key;
        return key;
    }
};

TEST_P(ciphers, padded_message_in_update_and_final_matches_openssl) {
    const cipher_case &c = GetParam();
    uint16_t cont = s().open_session_container(2);
    bytes key = range_bytes(0x40, 32);
    bytes r = s().set_session_key(2, cont, c.alg, key);
    ASSERT_EQ(sw_of(r), 0x9000);
    uint16_t kid = static_cast<uint16_t>((r[0] << 8) | r[1]);
    key.resize(c.key_len);
    bytes iv = c.cbc ? range_bytes(0xA0, c.block) : bytes{};
    // The message is three blocks plus 5 bytes. For AES that is 53 bytes, so the pad is 16 - 5 =
    // 11 and the padded text is 64 bytes. For DES it is 29 bytes with a pad of 3, padded to 32.
    bytes msg = range_bytes(1, 3 * c.block + 5);

    // Encrypt: whole blocks in Update, the rest in Final with PKCS#7.
    ASSERT_EQ(sw_of(s().cipher_init(true, 2, cont, kid, iv, 1)), 0x9000);
    bytes head(msg.begin(), msg.begin() + static_cast<long>(3 * c.block));
    bytes tail(msg.begin() + static_cast<long>(3 * c.block), msg.end());
    bytes u = s().cipher_step(true, false, 2, cont, kid, head);
    bytes f = s().cipher_step(true, true, 2, cont, kid, tail);
    ASSERT_EQ(sw_of(u), 0x9000);
    ASSERT_EQ(sw_of(f), 0x9000);
    bytes padded = msg;
    uint8_t pad = static_cast<uint8_t>(c.block - msg.size() % c.block);
    padded.insert(padded.end(), pad, pad);
    bytes expected = evp_crypt(c.evp, evp_key(key), iv, padded, true);
    EXPECT_EQ(data_of(u) + data_of(f), expected);

    // Decrypt as the host does: the last block stays for Final, pad removed.
    ASSERT_EQ(sw_of(s().cipher_init(false, 2, cont, kid, iv, 1)), 0x9000);
    bytes all = data_of(u) + data_of(f);
    // All the ciphertext except its last block goes to Update. The last block goes to Final, which
    // removes the pad.
    bytes dh(all.begin(), all.end() - static_cast<long>(c.block));
    bytes dt(all.end() - static_cast<long>(c.block), all.end());
    bytes du = s().cipher_step(false, false, 2, cont, kid, dh);
    bytes df = s().cipher_step(false, true, 2, cont, kid, dt);
    ASSERT_EQ(sw_of(du), 0x9000);
    ASSERT_EQ(sw_of(df), 0x9000);
    EXPECT_EQ(data_of(du) + data_of(df), msg);
}

// The IV is sent empty and padding is set to 0. For CBC, OpenSSL is given 16 or 8 zero bytes to
// match, and for ECB an empty IV.
TEST_P(ciphers, without_padding_final_needs_whole_blocks) {
    const cipher_case &c = GetParam();
    uint16_t cont = s().open_session_container(2);
    bytes r = s().set_session_key(2, cont, c.alg, range_bytes(0x10, 32));
    uint16_t kid = static_cast<uint16_t>((r[0] << 8) | r[1]);
    bytes iv = c.cbc ? bytes(c.block, 0) : bytes{};
    ASSERT_EQ(sw_of(s().cipher_init(true, 2, cont, kid, {}, 0)), 0x9000);
    bytes one = s().cipher_step(true, true, 2, cont, kid, bytes(2 * c.block, 0x33));
    ASSERT_EQ(sw_of(one), 0x9000);
    // This is the same prefix of range_bytes(0x10, 32) that was sent with the key.
    bytes key = range_bytes(0x10, c.key_len);
    // IVLen 0 in CBC is a zero IV.
    EXPECT_EQ(data_of(one), evp_crypt(c.evp, evp_key(key), iv, bytes(2 * c.block, 0x33), true));
    ASSERT_EQ(sw_of(s().cipher_init(true, 2, cont, kid, {}, 0)), 0x9000);
    // block + 1 bytes is not a whole number of blocks when padding is off, so Final refuses it.
    EXPECT_EQ(sw_of(s().cipher_step(true, true, 2, cont, kid, bytes(c.block + 1, 1))), 0x6700);
}

// The lambda turns each row's name into the test suffix, such as algorithms/ciphers.x/Aes128Cbc.
INSTANTIATE_TEST_SUITE_P(algorithms, ciphers, ::testing::ValuesIn(cipher_cases),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(storage, invalid_padding_is_left_as_it_is) {
    uint16_t cont = s().open_session_container(2);
    bytes key = range_bytes(0, 24);
    bytes r = s().set_session_key(2, cont, alg_3des_ecb, key);
    uint16_t kid = static_cast<uint16_t>((r[0] << 8) | r[1]);
    bytes plain = range_bytes(0x61, 12);
    // This gives 12 bytes from 0x61 upward, then four zeros: two DES blocks. A last byte of 0
    // cannot be a PKCS#7 pad length.
    plain.resize(16, 0);  // ends in zero bytes: not a pad
    bytes cipher = evp_crypt("DES-EDE3-ECB", key, {}, plain, true);
    // Decryption is started with padding 1. The whole 16 bytes go to a single Final and must come
    // back unchanged.
    ASSERT_EQ(sw_of(s().cipher_init(false, 2, cont, kid, {}, 1)), 0x9000);
    bytes out = s().cipher_step(false, true, 2, cont, kid, cipher);
    ASSERT_EQ(sw_of(out), 0x9000);
    EXPECT_EQ(data_of(out), plain);
}

TEST_F(storage, cipher_steps_need_an_init_of_their_direction) {
    uint16_t cont = s().open_session_container(2);
    bytes r = s().set_session_key(2, cont, alg_3des_ecb, bytes(24, 3));
    uint16_t kid = static_cast<uint16_t>((r[0] << 8) | r[1]);
    // No init has been done yet, so even an Update is refused.
    EXPECT_EQ(sw_of(s().cipher_step(true, false, 2, cont, kid, bytes(8, 0))), 0x6985);
    ASSERT_EQ(sw_of(s().cipher_init(false, 2, cont, kid, {}, 0)), 0x9000);
    // A decrypt init does not enable encryption steps.
    EXPECT_EQ(sw_of(s().cipher_step(true, false, 2, cont, kid, bytes(8, 0))), 0x6985);
    // An IV of the wrong length for CBC is refused.
    bytes r2 = s().set_session_key(2, cont, 0x80000112, bytes(16, 3));
    uint16_t cbc = static_cast<uint16_t>((r2[0] << 8) | r2[1]);
    EXPECT_EQ(sw_of(s().cipher_init(true, 2, cont, cbc, bytes(8, 0), 0)), 0x6A80);
}

// alg is the value digest_init sends. fn computes the same digest on the host for comparison.
struct digest_case {
    const char *name;
    uint8_t alg;
    bytes (*fn)(const bytes &);
};

void PrintTo(const digest_case &c, std::ostream *os) { *os << c.name; }

class digests : public storage, public ::testing::WithParamInterface<digest_case> {};

// The data goes in first, then the seed file's first 32 bytes in two pieces: 0 to 19 and 20 to 31.
// The expected value takes those 32 bytes to be range_bytes(0x20, 32).
TEST_P(digests, data_then_the_seed_file) {
    login_user();
    bytes data = to_bytes("message to be hashed with the seed");
    ASSERT_EQ(sw_of(s().digest_init(GetParam().alg)), 0x9000);
    ASSERT_EQ(sw_of(s().digest_update(data)), 0x9000);
    ASSERT_EQ(sw_of(s().digest_file_update(app_, 0, 20)), 0x9000);
    ASSERT_EQ(sw_of(s().digest_file_update(app_, 20, 12)), 0x9000);
    bytes r = s().digest_final();
    ASSERT_EQ(sw_of(r), 0x9000);
    EXPECT_EQ(data_of(r), GetParam().fn(data + range_bytes(0x20, 32)));
    // The digest is finished: another Final has nothing in progress.
    EXPECT_EQ(sw_of(s().digest_final()), 0x6985);
}

// The algorithm values are 1, 2 and 4. a_new_digest_replaces_the_one_in_progress relies on 2 being
// SHA-1.
INSTANTIATE_TEST_SUITE_P(algorithms, digests,
                         ::testing::Values(digest_case{"Sm3", 1, sm3_of}, digest_case{"Sha1", 2, sha1_of},
                                           digest_case{"Sha256", 4, sha256_of}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST_F(storage, seed_digest_needs_the_user_and_stays_in_the_file) {
    ASSERT_EQ(sw_of(s().digest_init(2)), 0x9000);
    // The digest is started before any login, so only the file update needs the user.
    EXPECT_EQ(sw_of(s().digest_file_update(app_, 0, 32)), 0x6982);
    login_user();
    // Offset 16 plus 17 bytes ends at 33, which is past the first 32 bytes this file update is
    // allowed to read.
    EXPECT_EQ(sw_of(s().digest_file_update(app_, 16, 17)), 0x6B00);
    // The same read is refused for R5_KEY even to the logged-in user.
    EXPECT_EQ(sw_of(s().digest_file_update(app_, 0, 32, "R5_KEY")), 0x6982);
    bytes r = s().digest_file_update(app_, 0, 32);
    EXPECT_EQ(sw_of(r), 0x9000);
    // A file update returns only a status. The file's bytes never appear in the reply.
    EXPECT_TRUE(data_of(r).empty());
}

TEST_F(storage, a_new_digest_replaces_the_one_in_progress) {
    ASSERT_EQ(sw_of(s().digest_init(2)), 0x9000);
    ASSERT_EQ(sw_of(s().digest_update(to_bytes("lost"))), 0x9000);
    // The second init discards "lost", so Final must equal SHA-1 of "kept" alone.
    ASSERT_EQ(sw_of(s().digest_init(2)), 0x9000);
    ASSERT_EQ(sw_of(s().digest_update(to_bytes("kept"))), 0x9000);
    EXPECT_EQ(data_of(s().digest_final()), sha1_of(to_bytes("kept")));
}

}  // namespace
}  // namespace r5::test
