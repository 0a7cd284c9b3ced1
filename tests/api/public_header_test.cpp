// The constants of the public header against the values the library works
// with: every status it can return, the sizes of the reset exchange and the
// storage records, and the token algorithm each cipher method reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "api/quibex_api.h"
#include "api/reset_codec.h"
#include "api/storage_files.h"
#include "command/gm_ops.h"
#include "command/status.h"

namespace {

using namespace r5;

// Each static_assert ties a public constant to the size the library uses internally, so any drift
// between them fails the build.
static_assert(sizeof(UserInfo) == QUIBEX_USER_INFO_SIZE, "UserInfo is QUIBEX_USER_INFO_SIZE bytes");
static_assert(QUIBEX_RESET_REQUEST_SIZE == api::reset_request_size, "request size");
static_assert(QUIBEX_RESET_RESPONSE_SIZE == api::reset_response_size, "response size");
static_assert(QUIBEX_RESET_TEXT_SIZE == api::reset_field_size, "request text size");
static_assert(QUIBEX_RESET_KEY_SIZE == api::tdes_key_size, "reset key size");
static_assert(QUIBEX_RESET_ADMIN_PIN_MAX == api::reset_admin_pin_max, "administrator PIN limit");
static_assert(QUIBEX_RESET_NEW_PIN_MAX == api::reset_new_pin_max, "new PIN limit");
static_assert(QUIBEX_SEED_KEY_SIZE == api::key_file_size && QUIBEX_MAIN_KEY_SIZE == api::key_file_size,
              "key files");
static_assert(QUIBEX_SECTOR_SIZE == api::sector_size, "sector size");

// One row per status in the public list: its value, its macro name and its description text.
struct named_status {
    uint32_t value;
    const char *name;
    const char *meaning;
};

// The list macro calls NAMED_STATUS once for each status; #code turns the macro name into a
// string, so each row carries its own name.
#define NAMED_STATUS(code, text) {code, #code, text},
const named_status listed[] = {QUIBEX_STATUS_LIST(NAMED_STATUS)};
#undef NAMED_STATUS

TEST(PublicHeader, StatusListNamesEveryStatusOnceWithAMeaning) {
    // Every status of the library and the web service, by its internal name.
    const uint32_t internal[] = {
        SAR_OK,
        SAR_FAIL,
        SAR_UNKNOWNERR,
        SAR_INVALIDHANDLEERR,
        SAR_INVALIDPARAMERR,
        SAR_INDATALENERR,
        SAR_INDATAERR,
        SAR_HASHNOTEQUALERR,
        SAR_KEYNOTFOUNDERR,
        SAR_CERTNOTFOUNDERR,
        SAR_BUFFER_TOO_SMALL,
        SAR_DEVICE_REMOVED,
        SAR_PIN_INCORRECT,
        SAR_PIN_LOCKED,
        SAR_APPLICATION_EXISTS,
        SAR_USER_NOT_LOGGED_IN,
        SAR_APPLICATION_NOT_EXISTS,
        SAR_FILE_ALREADY_EXIST,
        SAR_NO_ROOM,
        SAR_FILE_NOT_EXIST,
        SAR_NOT_OPENED,
        SAR_EXT_NOT_ALLOWED,
        SAR_COND_6B00,
        SAR_COND_6A91,
        SAR_COND_6E02,
        SAR_COND_6A9A,
        SAR_COND_6F01,
        SAR_COND_6F02,
        SAR_COND_6F09,
        SAR_COND_6F0A,
        SAR_COND_6F0B,
        SAR_NO_TOKEN,
        2,  // the Triple DES decryption's bad padding
    };
    // Inserting each value into a set flags repeats, and the length check on meaning rejects empty
    // or placeholder descriptions.
    std::set<uint32_t> values;
    for (const named_status &s : listed) {
        EXPECT_TRUE(values.insert(s.value).second) << s.name << " repeats a value";
        EXPECT_GT(std::strlen(s.meaning), 5u) << s.name;
    }
    // Equal counts, plus every internal value being found, mean the public list contains exactly
    // the internal statuses, provided the internal array itself has no repeats.
    EXPECT_EQ(values.size(), std::size(internal));
    for (uint32_t v : internal)
        EXPECT_EQ(values.count(v), 1u) << std::hex << v << " has no entry in QUIBEX_STATUS_LIST";

    // Names and values agree where the meaning matters most to callers.
    EXPECT_EQ(QUIBEX_ERR_NO_TOKEN, SAR_NO_TOKEN);
    // Spot checks that the public names map to the matching internal codes, not just to some
    // listed value.
    EXPECT_EQ(QUIBEX_ERR_PIN_INCORRECT, SAR_PIN_INCORRECT);
    EXPECT_EQ(QUIBEX_ERR_PIN_LOCKED, SAR_PIN_LOCKED);
    EXPECT_EQ(QUIBEX_ERR_NOT_LOGGED_IN, SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(QUIBEX_ERR_BUFFER_TOO_SMALL, SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(QUIBEX_ERR_DEVICE_REMOVED, SAR_DEVICE_REMOVED);
    EXPECT_EQ(QUIBEX_ERR_NOT_OPENED, SAR_NOT_OPENED);
    EXPECT_EQ(QUIBEX_ERR_INVALID_HANDLE, SAR_INVALIDHANDLEERR);
    EXPECT_EQ(QUIBEX_ERR_INVALID_PARAM, SAR_INVALIDPARAMERR);
    EXPECT_EQ(QUIBEX_ERR_IN_DATA_LENGTH, SAR_INDATALENERR);
    EXPECT_EQ(QUIBEX_ERR_FILE_NOT_FOUND, SAR_FILE_NOT_EXIST);
    EXPECT_EQ(QUIBEX_ERR_TOKEN_6B00, SAR_COND_6B00);
    EXPECT_EQ(QUIBEX_ERR_TOKEN_6F0B, SAR_COND_6F0B);
}

// gm_map_algorithm turns a public method number into the token's algorithm identifier, and
// gm_block_size gives that algorithm's block: 8 bytes for the DES family and 16 for AES and SM4.
TEST(PublicHeader, EveryMethodReachesItsTokenAlgorithm) {
    struct method {
        uint32_t value;
        uint32_t algorithm;  // the token's identifier
        uint32_t block;
    };
    const method methods[] = {
        {QUIBEX_METHOD_DES_ECB, 0x80000211, 8},
        {QUIBEX_METHOD_DES_CBC, 0x80000212, 8},
        {QUIBEX_METHOD_2DES_ECB, 0x80000221, 8},
        {QUIBEX_METHOD_2DES_CBC, 0x80000222, 8},
        {QUIBEX_METHOD_3DES_ECB, 0x80000241, 8},
        {QUIBEX_METHOD_3DES_CBC, 0x80000242, 8},
        {1, 0x80000241, 8},
        {2, 0x80000242, 8},
        {QUIBEX_METHOD_AES128_ECB, 0x80000111, 16},
        {QUIBEX_METHOD_AES128_CBC, 0x80000112, 16},
        {QUIBEX_METHOD_AES192_ECB, 0x80000121, 16},
        {QUIBEX_METHOD_AES192_CBC, 0x80000122, 16},
        {QUIBEX_METHOD_AES256_ECB, 0x80000141, 16},
        {QUIBEX_METHOD_AES256_CBC, 0x80000142, 16},
        {QUIBEX_METHOD_SM4_ECB, 0x401, 16},
    };
    for (const method &m : methods) {
        EXPECT_EQ(gm_map_algorithm(m.value), m.algorithm) << std::hex << m.value;
        EXPECT_EQ(gm_block_size(m.algorithm), m.block) << std::hex << m.value;
    }
}

TEST(PublicHeader, VersionFillsItsBuffer) {
    // One byte longer than the version size and filled with 'x', so a write past the documented
    // size would show in the last byte.
    char version[QUIBEX_VERSION_SIZE + 1];
    std::memset(version, 'x', sizeof version);
    EXPECT_EQ(QuibexGetVersion(version), QUIBEX_OK);
    // The string plus its terminator fills exactly QUIBEX_VERSION_SIZE bytes; for a size of N,
    // strlen must be N minus 1.
    EXPECT_EQ(std::strlen(version) + 1, size_t{QUIBEX_VERSION_SIZE});
    EXPECT_EQ(version[QUIBEX_VERSION_SIZE], 'x');
}

}  // namespace
