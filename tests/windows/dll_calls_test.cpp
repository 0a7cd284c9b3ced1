// Quibex_R5.dll called as a 32-bit Windows program calls it: loaded with
// LoadLibrary, each function found with GetProcAddress by its plain name
// and called through a __stdcall pointer (a wrong convention would unbalance
// the stack on the first call), against the in-process token that
// R5_TEST_INPROC_TOKEN=1 asks for, and against no token without it.
#include <windows.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "dll_support.h"
#include "quibex_api.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using bytes = std::vector<uint8_t>;

// PINs the in-process token accepts: open_first succeeds with user_pin as QUIBEX_PIN_USER and with
// admin_pin as QUIBEX_PIN_ADMIN.
constexpr char user_pin[] = "12345678";
constexpr char admin_pin[] = "87654321";

class DllCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs, and the streamed path shows where
        // the DLL was looked for.
        ASSERT_NE(wintest::quibex_dll(), nullptr) << wintest::quibex_dll_path();
        // Set before every test so QuibexFindDevice lists the in-process token, and cleared in
        // TearDown so other tests see no token.
        wintest::set_env("R5_TEST_INPROC_TOKEN", "1");
    }
    void TearDown() override { wintest::set_env("R5_TEST_INPROC_TOKEN", nullptr); }

    // Lists the tokens and opens the first one with pin; fails the test
    // otherwise.
    void *open_first(const char *pin, uint32_t type) {
        uint32_t count = 0;
        // EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
        // void; a failure here is recorded and the handle may stay null, which callers check.
        EXPECT_EQ(QUIBEX_FN(QuibexFindDevice)(&count), QUIBEX_OK);
        EXPECT_EQ(count, 1u);
        char uid[QUIBEX_UID_SIZE] = {};
        // Token indexes start at 1, so index 1 is the only token listed.
        EXPECT_EQ(QUIBEX_FN(QuibexGetUID)(1, uid), QUIBEX_OK);
        void *handle = nullptr;
        EXPECT_EQ(QUIBEX_FN(QuibexOpen)(uid, pin, type, &handle), QUIBEX_OK);
        return handle;
    }
};

TEST_F(DllCalls, InProcessTokenOnlyWhenAskedFor) {
    // Wine shows no token: without the switch the list is empty.
    wintest::set_env("R5_TEST_INPROC_TOKEN", nullptr);
    // Starts at 99 so the check below shows that QuibexFindDevice really writes zero.
    uint32_t count = 99;
    EXPECT_EQ(QUIBEX_FN(QuibexFindDevice)(&count), QUIBEX_OK);
    EXPECT_EQ(count, 0u);
    char uid[QUIBEX_UID_SIZE] = {};
    // With nothing listed, index 1 names no token and is reported as an invalid handle.
    EXPECT_EQ(QUIBEX_FN(QuibexGetUID)(1, uid), QUIBEX_ERR_INVALID_HANDLE);

    // Turning the switch back on in the same process takes effect at the next QuibexFindDevice.
    wintest::set_env("R5_TEST_INPROC_TOKEN", "1");
    EXPECT_EQ(QUIBEX_FN(QuibexFindDevice)(&count), QUIBEX_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(QUIBEX_FN(QuibexGetUID)(1, uid), QUIBEX_OK);
    // A search, not an exact match: the UID only has to contain R5VT0001.
    EXPECT_NE(std::string(uid).find("R5VT0001"), std::string::npos) << uid;
}

TEST_F(DllCalls, VersionAndArgumentChecks) {
    char version[QUIBEX_VERSION_SIZE] = {};
    EXPECT_EQ(QUIBEX_FN(QuibexGetVersion)(version), QUIBEX_OK);
    EXPECT_STREQ(version, "1.0.0.0");
    // Null output pointers are rejected as bad parameters, while a null handle is reported as an
    // invalid handle.
    EXPECT_EQ(QUIBEX_FN(QuibexGetVersion)(nullptr), QUIBEX_ERR_INVALID_PARAM);
    EXPECT_EQ(QUIBEX_FN(QuibexFindDevice)(nullptr), QUIBEX_ERR_INVALID_PARAM);
    uint32_t length = 16;
    unsigned char data[16];
    EXPECT_EQ(QUIBEX_FN(QuibexReadUserStorage)(nullptr, 0, data, &length), QUIBEX_ERR_INVALID_HANDLE);
}

TEST_F(DllCalls, PinsAndUserStorageRoundTrip) {
    uint32_t count = 0;
    ASSERT_EQ(QUIBEX_FN(QuibexFindDevice)(&count), QUIBEX_OK);
    char uid[QUIBEX_UID_SIZE] = {};
    ASSERT_EQ(QUIBEX_FN(QuibexGetUID)(1, uid), QUIBEX_OK);
    void *handle = nullptr;
    // A wrong PIN fails with QUIBEX_ERR_PIN_INCORRECT and costs one try, which the retry count
    // below checks.
    EXPECT_EQ(QUIBEX_FN(QuibexOpen)(uid, "00000000", QUIBEX_PIN_USER, &handle), QUIBEX_ERR_PIN_INCORRECT);
    uint32_t retries = 0;

    handle = open_first(user_pin, QUIBEX_PIN_USER);
    ASSERT_NE(handle, nullptr);
    // The right PIN gives the lost try back.
    ASSERT_EQ(QUIBEX_FN(QuibexPwdRetryCount)(handle, QUIBEX_PIN_USER, &retries), QUIBEX_OK);
    EXPECT_EQ(retries, 6u);

    struct row {
        uint32_t offset;
        uint32_t length;
    };
    // One byte at offset 0, a 300-byte span starting at 100, and the last 64 bytes before offset
    // 8192.
    for (const row r : {row{0, 1}, row{100, 300}, row{8192 - 64, 64}}) {
        SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
        bytes written(r.length);
        for (uint32_t i = 0; i < r.length; ++i)
            written[i] = static_cast<uint8_t>(r.offset + 7 * i);
        ASSERT_EQ(QUIBEX_FN(QuibexWriteUserStorage)(handle, r.offset, written.data(), r.length), QUIBEX_OK);
        // Eight spare bytes filled with 0xEE catch a read that writes beyond the requested length.
        bytes read(r.length + 8, 0xEE);
        // In and out: the number of bytes asked for goes in, and the number actually read comes
        // back.
        uint32_t length = r.length;
        ASSERT_EQ(QUIBEX_FN(QuibexReadUserStorage)(handle, r.offset, read.data(), &length), QUIBEX_OK);
        EXPECT_EQ(length, r.length);
        EXPECT_EQ(bytes(read.begin(), read.begin() + r.length), written);
        EXPECT_EQ(read[r.length], 0xEE) << "written past the length";
    }
    EXPECT_EQ(QUIBEX_FN(QuibexClose)(handle), QUIBEX_OK);
    uint32_t length = 4;
    unsigned char data[4];
    // The closed handle is no longer usable, so any error code is accepted here.
    EXPECT_NE(QUIBEX_FN(QuibexReadUserStorage)(handle, 0, data, &length), QUIBEX_OK);

    // The administrator PIN opens it too.
    handle = open_first(admin_pin, QUIBEX_PIN_ADMIN);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(QUIBEX_FN(QuibexClose)(handle), QUIBEX_OK);
}

TEST_F(DllCalls, RandomFromTheTokenAndTripleDesOnTheHost) {
    void *handle = open_first(user_pin, QUIBEX_PIN_USER);
    ASSERT_NE(handle, nullptr);
    bytes a(32), b(32);
    ASSERT_EQ(QUIBEX_FN(QuibexGenRandom)(handle, 32, a.data()), QUIBEX_OK);
    ASSERT_EQ(QUIBEX_FN(QuibexGenRandom)(handle, 32, b.data()), QUIBEX_OK);
    // Two 32-byte draws from the token must differ.
    EXPECT_NE(a, b);
    EXPECT_EQ(QUIBEX_FN(QuibexClose)(handle), QUIBEX_OK);

    // Triple DES with PKCS#5 padding, checked against OpenSSL.
    unsigned char key[QUIBEX_3DES_KEY_SIZE];
    for (unsigned i = 0; i < sizeof key; ++i)
        key[i] = static_cast<unsigned char>(0x11 * (i % 15) + i);
    // PKCS#5 always adds 1 to 8 padding bytes, so these lengths give ciphertexts of 8, 8, 16 and
    // 24 bytes. They cover empty input, a part block, an exact block, and several blocks with a
    // tail.
    for (size_t n : {size_t{0}, size_t{5}, size_t{8}, size_t{21}}) {
        SCOPED_TRACE(n);
        bytes plain(n);
        for (size_t i = 0; i < n; ++i)
            plain[i] = static_cast<uint8_t>(i * 13 + 1);
        // n + 8 is room for the longest padding, and the buffer is trimmed to n1 + n2 once OpenSSL
        // reports what it wrote.
        bytes expected(n + 8);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        // ECB takes no IV, and OpenSSL pads by default, giving the reference ciphertext.
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key, nullptr), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n1, plain.data(), static_cast<int>(n)), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n1, &n2), 1);
        EVP_CIPHER_CTX_free(ctx);
        expected.resize(static_cast<size_t>(n1 + n2));

        bytes out(n + 8);
        // Goes in as the buffer's capacity and comes back as the ciphertext length.
        uint32_t out_len = static_cast<uint32_t>(out.size());
        ASSERT_EQ(QUIBEX_FN(Quibex3DesECBPkcs5Encrypt)(key, plain.data(), static_cast<uint32_t>(n),
                                                       out.data(), &out_len),
                  QUIBEX_OK);
        out.resize(out_len);
        EXPECT_EQ(out, expected);
        bytes back(out.size());
        uint32_t back_len = static_cast<uint32_t>(back.size());
        // Decrypting the DLL's own ciphertext must give back the original plaintext, padding
        // removed.
        ASSERT_EQ(QUIBEX_FN(Quibex3DesECBPkcs5Decrypt)(key, out.data(), out_len, back.data(), &back_len),
                  QUIBEX_OK);
        back.resize(back_len);
        EXPECT_EQ(back, plain);
    }
}

}  // namespace
}  // namespace r5::test
