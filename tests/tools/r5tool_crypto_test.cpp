// r5tool random, encrypt, decrypt and digest, checked against OpenSSL with
// the virtual token's default keys: every method name must reach the
// cipher it names.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "r5tool_fixture.h"

namespace r5::tooltest {
namespace {

// The token's main key after default personalisation: 00 01 ... 1F; a
// cipher's key is its first key-length bytes. The seed is 20 21 ... 3F.
bytes counting(size_t n, unsigned char first) {
    // Byte i is first + i, wrapped to eight bits by the cast: counting(4, 0x20) gives 20 21 22 23,
    // and counting(24, 0) gives the three-key DES key 00 ... 17.
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// key_length: of the token's cipher; OpenSSL 3 keeps single DES in its
// legacy provider, so DES is run as Triple DES with the key three times.
bytes evp(const EVP_CIPHER *cipher, const bytes &in, bool encrypt, bool pad, size_t key_length = 0) {
    // The key is as many leading bytes of the main key as the OpenSSL cipher takes: 24 for
    // three-key DES, 16 for two-key. With key_length 8 the loop copies bytes 0 to 7 over the rest,
    // so key[13] becomes key[5] = 05. The three DES keys are then equal, and
    // encrypt-decrypt-encrypt equals single DES with 00 ... 07.
    bytes key = counting(static_cast<size_t>(EVP_CIPHER_key_length(cipher)), 0);
    if (key_length == 8)
        for (size_t i = 8; i < key.size(); ++i)
            key[i] = key[i % 8];
    // OpenSSL reads only the cipher's own initial-value length from this zero buffer, 8 bytes for
    // DES and 16 for AES, and ECB ignores it. The expected CBC results therefore assume the tool
    // starts CBC from zeros.
    bytes iv(16, 0);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Room for the input plus one more block, since padding adds at most a whole block (16 bytes
    // here); the resize below trims to what update and final wrote.
    bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// One encryption method of the tool: the name given to --method, the OpenSSL function that returns
// the matching cipher, and the key length passed on to evp.
struct method_case {
    const char *name;
    const EVP_CIPHER *(*cipher)();
    size_t key_length;
};

// Two-key DES uses the EDE cipher with 16 key bytes. The single-DES names run through the
// three-key cipher with key_length 8, so evp repeats the 8-byte key.
const method_case methods[] = {
    {"des-ecb", EVP_des_ede3_ecb, 8},    {"des-cbc", EVP_des_ede3_cbc, 8},
    {"2des-ecb", EVP_des_ede_ecb, 16},   {"2des-cbc", EVP_des_ede_cbc, 16},
    {"3des-ecb", EVP_des_ede3_ecb, 24},  {"3des-cbc", EVP_des_ede3_cbc, 24},
    {"aes128-ecb", EVP_aes_128_ecb, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16},
    {"aes192-ecb", EVP_aes_192_ecb, 24}, {"aes192-cbc", EVP_aes_192_cbc, 24},
    {"aes256-ecb", EVP_aes_256_ecb, 32}, {"aes256-cbc", EVP_aes_256_cbc, 32},
    {"sm4-ecb", EVP_sm4_ecb, 16},
};

// The 43-byte text pads to 48 bytes under both 8- and 16-byte blocks, so every method's answer is
// 96 hex digits and a newline.
TEST_F(tool_test, EveryMethodEncryptsAsItsCipherAndDecryptsBack) {
    const std::string plain = "The quick brown fox jumps over the lazy dog";  // 43 bytes
    const bytes plain_bytes(plain.begin(), plain.end());
    write_file(file("plain"), plain);
    for (const method_case &m : methods) {
        const EVP_CIPHER *cipher = m.cipher();
        ASSERT_NE(cipher, nullptr) << m.name;
        std::string hex = ok({"encrypt", "--method", m.name, "--input", file("plain")});
        EXPECT_EQ(hex, to_hex(evp(cipher, plain_bytes, true, true, m.key_length)) + "\n") << m.name;
        // With no --input, decrypt reads the hex just printed from standard input. Raw output has
        // no trailing newline, so it compares equal to the text itself.
        EXPECT_EQ(ok({"decrypt", "-m", m.name, "--out-format", "raw"}, {}, hex), plain) << m.name;

        // Without padding: whole blocks only.
        size_t block = static_cast<size_t>(EVP_CIPHER_block_size(cipher));
        // Two blocks are 16 bytes for the DES methods and 32 for AES and SM4, both within the
        // 43-byte text; they go in as hex on standard input.
        bytes whole(plain_bytes.begin(), plain_bytes.begin() + static_cast<long>(block * 2));
        EXPECT_EQ(ok({"encrypt", "-m", m.name, "--padding", "none"}, {}, to_hex(whole)),
                  to_hex(evp(cipher, whole, true, false, m.key_length)) + "\n")
            << m.name;
    }
    // SM4 in CBC mode needs an initial value QuibexEncrypt cannot pass.
    r5::test::program_result r = tool({"encrypt", "-m", "0x402", "-i", file("plain")});
    // The run must fail with exit 1, and standard error must carry the token's status in
    // parentheses.
    EXPECT_EQ(r.exit_code, exit_failed);
    EXPECT_NE(r.err.find("(status 0x0A000006)"), std::string::npos) << r.err;
    // A method given by its number is the same method.
    EXPECT_EQ(ok({"encrypt", "-m", "0x2001", "-i", file("plain")}),
              ok({"encrypt", "-m", "3des-ecb", "-i", file("plain")}));
    // A bare decimal number is taken as a method number too; it and the 0x form must both give the
    // same ciphertext as 3des-ecb.
    EXPECT_EQ(ok({"encrypt", "-m", "1", "-i", file("plain")}),
              ok({"encrypt", "-m", "3des-ecb", "-i", file("plain")}));
}

TEST_F(tool_test, CipherInputTheTokenRefusesExitsOneWithItsStatus) {
    struct refused {
        std::vector<std::string> args;
        std::string input_hex;
        const char *status;
    };
    // Thirty hex zeros are 15 bytes, a whole block for neither AES (16) nor DES (8). The last case
    // is a method number that is not in the table.
    const refused cases[] = {
        {{"encrypt", "-m", "aes128-ecb", "--padding", "none"}, std::string(30, '0'), "(status 0x0A000006)"},
        {{"decrypt", "-m", "3des-ecb"}, std::string(30, '0'), "(status 0x0A000010)"},
        {{"encrypt", "-m", "0x9999"}, "00", "(status 0x0A000006)"},
    };
    for (const refused &c : cases) {
        r5::test::program_result r = tool(c.args, {}, c.input_hex);
        EXPECT_EQ(r.exit_code, exit_failed) << c.args[0] << " " << c.args[2] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.status), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Empty input with padding is one block of padding.
    EXPECT_EQ(ok({"encrypt", "-m", "aes128-ecb", "-i", "/dev/null"}),
              to_hex(evp(EVP_aes_128_ecb(), {}, true, true)) + "\n");
}

// Hex output of 16 bytes is 32 digits plus a newline, so the first non-hex character must be at
// 32. Base64 of 16 bytes is 24 characters with its padding, plus a newline; 0x10 is read as 16.
TEST_F(tool_test, RandomBytesInEachFormat) {
    std::string a = ok({"random", "16"});
    std::string b = ok({"random", "16"});
    EXPECT_EQ(a.size(), 33u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(ok({"random", "0x10", "--format", "base64"}).size(), 25u);
    ok({"random", "2500", "-o", file("rnd")});
    // Written with -o, the file holds the 2500 bytes themselves; their hex would be 5000
    // characters.
    EXPECT_EQ(read_file(file("rnd")).size(), 2500u);
    Json::Value v = parse_json(ok({"--json", "random", "8"}));
    EXPECT_EQ(v["length"].asUInt(), 8u);
    EXPECT_EQ(v["format"].asString(), "hex");
    EXPECT_EQ(v["data"].asString().size(), 16u);
}

// The expected digest is SHA-1 over the data followed by the token's 32-byte seed 20 ... 3F: 20
// bytes, printed as 40 hex digits.
TEST_F(tool_test, DigestIsSha1OfDataAndSeed) {
    const std::string data = "abc";
    bytes input(data.begin(), data.end());
    bytes seed = counting(32, 0x20);
    input.insert(input.end(), seed.begin(), seed.end());
    bytes expected(SHA_DIGEST_LENGTH);
    SHA1(input.data(), input.size(), expected.data());

    EXPECT_EQ(ok({"digest", "--in-format", "raw"}, {{"R5TOOL_PIN", user_pin}}, data),
              to_hex(expected) + "\n");
    write_file(file("data"), data);
    // Read from a file with no --in-format, the same three bytes must give the same digest as raw
    // standard input.
    EXPECT_EQ(ok({"digest", "-i", file("data")}, {{"R5TOOL_PIN", user_pin}}), to_hex(expected) + "\n");

    r5::test::program_result r = tool({"digest", "-i", file("data")}, {{"R5TOOL_PIN", "00000000"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    r = tool({"digest", "-i", file("missing")}, {{"R5TOOL_PIN", user_pin}});
    EXPECT_EQ(r.exit_code, exit_file_error);
    // Only the wrong PIN cost a user try. The count stays at 5, so the missing-file run ended
    // without a verified PIN, which would have restored it to 6.
    EXPECT_EQ(tries(), (std::vector<int>{5, 6}));
}

// Each set writes only the fields it names: the second call adds tip and company and keeps the
// label, URL and open type from the first.
TEST_F(tool_test, UserInformationIsReadAndChangedFieldByField) {
    std::string out = ok({"user-info", "get"});
    EXPECT_EQ(out, "open type: 0\nlabel: R5 Virtual Token\nURL: \ncompany: \nremarks: \ntip: \n");

    ok({"user-info", "set", "--label", "Desk 4", "--url", "https://example.test/", "--open-type", "7"},
       {{"R5TOOL_ADMIN_PIN", admin_pin}});
    ok({"user-info", "set", "--tip", std::string(128, 't'), "--company", "Example"},
       {{"R5TOOL_ADMIN_PIN", admin_pin}});
    Json::Value v = parse_json(ok({"--json", "user-info", "get"}));
    EXPECT_EQ(v["openType"].asInt(), 7);
    EXPECT_EQ(v["label"].asString(), "Desk 4");
    EXPECT_EQ(v["url"].asString(), "https://example.test/");
    EXPECT_EQ(v["companyName"].asString(), "Example");
    EXPECT_EQ(v["tip"].asString(), std::string(128, 't'));
    EXPECT_EQ(v["remarks"].asString(), "");
    // The label is the token's label too.
    EXPECT_NE(ok({"info"}).find("label: Desk 4\n"), std::string::npos);

    // Too long for its field, or the wrong PIN: nothing changes.
    r5::test::program_result r =
        tool({"user-info", "set", "--label", std::string(32, 'x')}, {{"R5TOOL_ADMIN_PIN", admin_pin}});
    EXPECT_EQ(r.exit_code, exit_bad_data);
    EXPECT_NE(r.err.find("--label is 32 bytes; at most 31 fit"), std::string::npos) << r.err;
    r = tool({"user-info", "set", "--label", "Other"}, {{"R5TOOL_ADMIN_PIN", "00000000"}});
    EXPECT_EQ(r.exit_code, exit_wrong_pin);
    // The label is still the one from the first set, so neither refused set wrote it.
    EXPECT_EQ(parse_json(ok({"--json", "user-info", "get"}))["label"].asString(), "Desk 4");
}

}  // namespace
}  // namespace r5::tooltest
