// One-shot SHA-1.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "crypto/sha1.h"

namespace {

// Checks r5::crypto::sha1 one-shot hashing, first against fixed digests for the empty string and
// "abc", then against OpenSSL's SHA1 for every input length from 0 to 299 bytes.
TEST(Sha1, KnownAnswers) {
    struct row {
        std::string in;
        uint8_t digest[20];
    };
    const row rows[] = {
        {"", {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
              0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09}},
        {"abc", {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d}},
    };
    for (const row &r : rows) {
        uint8_t out[20];
        r5::crypto::sha1(reinterpret_cast<const uint8_t *>(r.in.data()), r.in.size(), out);
        EXPECT_EQ(0, std::memcmp(out, r.digest, 20)) << '"' << r.in << '"';
    }
}

// The digest is taken before each byte is added, so lengths 0 through 299 are each compared once.
TEST(Sha1, MatchesOpenSslOverLengths) {
    std::string data;
    for (int i = 0; i < 300; ++i) {
        uint8_t mine[20], theirs[20];
        r5::crypto::sha1(reinterpret_cast<const uint8_t *>(data.data()), data.size(), mine);
        SHA1(reinterpret_cast<const unsigned char *>(data.data()), data.size(), theirs);
        ASSERT_EQ(0, std::memcmp(mine, theirs, 20)) << data.size();
        // i * 7 is narrowed to char, so the byte values wrap and vary.
        data.push_back(static_cast<char>(i * 7));
    }
}

}  // namespace
