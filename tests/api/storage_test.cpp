// The storage areas, the user-information record, the keys and the device
// information, end to end.
#include <cstring>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

// File sizes the checks rely on; for example reading secure storage from 4000 leaves 4096 - 4000 =
// 96 bytes.
constexpr uint32_t user_size = 8192;
constexpr uint32_t secure_size = 4096;
// Instruction bytes used to pick commands out of the recorded transcript.
constexpr uint8_t ins_read_file = 0x38;
constexpr uint8_t ins_crypt_write = 0x56;
constexpr uint8_t ins_set_label = 0x02;

// The length field of a ReadFile command: application ID, offset, length.
uint32_t read_length(const recorded_command &cmd) {
    bytes d = cmd.data();
    // The length is big-endian in data bytes 4 and 5; a command too short yields 0xFFFFFFFF, which
    // matches no expected length.
    return d.size() >= 6 ? (static_cast<uint32_t>(d[4]) << 8 | d[5]) : 0xFFFFFFFF;
}

}  // namespace

using ApiStorage = token_test;

TEST_F(ApiStorage, SizeQueriesReportWhatRemains) {
    void *h = open();
    struct row {
        const char *name;
        uint32_t (*read)(void *, uint32_t, unsigned char *, uint32_t *);
        uint32_t offset;
        uint32_t want;
    } rows[] = {
        {"user from 0", QuibexReadUserStorage, 0, user_size},
        {"user from 100", QuibexReadUserStorage, 100, user_size - 100},
        {"user from the end", QuibexReadUserStorage, user_size, 0},
        {"secure from 0", QuibexReadSecureStorage, 0, secure_size},
        {"secure from 4000", QuibexReadSecureStorage, 4000, 96},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t len = 12345;
        // A null buffer turns the read into a size query: len, preset to 12345 to show it is
        // overwritten, receives the bytes left from the offset, and an offset at the end gives 0,
        // not an error.
        EXPECT_EQ(r.read(h, r.offset, nullptr, &len), st_ok);
        EXPECT_EQ(len, r.want);
    }
}

TEST_F(ApiStorage, UserStorageRoundTripAndClamp) {
    void *h = open();
    bytes data = make_bytes(3000, 0x11, 13);
    ASSERT_EQ(QuibexWriteUserStorage(h, 1000, data.data(), 3000), st_ok);
    bytes back(3000);
    uint32_t len = 3000;
    ASSERT_EQ(QuibexReadUserStorage(h, 1000, back.data(), &len), st_ok);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(back, data);

    // Asking for more than remains gives what remains.
    bytes tail(500, 0xEE);
    len = 500;
    // Only 50 bytes remain from size - 50, so 500 requested become 50 returned.
    ASSERT_EQ(QuibexReadUserStorage(h, user_size - 50, tail.data(), &len), st_ok);
    EXPECT_EQ(len, 50u);
    // Bytes past the returned length stay 0xEE.
    EXPECT_EQ(bytes(tail.begin() + 50, tail.end()), bytes(450, 0xEE));
}

TEST_F(ApiStorage, WritesMustFitTheFile) {
    void *h = open();
    bytes whole(user_size, 0x5A);
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, whole.data(), user_size), st_ok);
    EXPECT_EQ(QuibexGetLastError(), st_ok);
    whole.push_back(0x5A);
    // One byte too many is refused by the library's own check, so the last error still holds st_ok
    // from the previous write.
    EXPECT_EQ(QuibexWriteUserStorage(h, 0, whole.data(), user_size + 1), st_buffer_too_small);
    EXPECT_EQ(QuibexGetLastError(), st_ok);  // own check: not stored
    // Data that would run past the end from its offset writes nothing.
    bytes some(100, 0x33);
    EXPECT_EQ(QuibexWriteUserStorage(h, user_size - 10, some.data(), 100), st_buffer_too_small);
    bytes end(10);
    uint32_t len = 10;
    ASSERT_EQ(QuibexReadUserStorage(h, user_size - 10, end.data(), &len), st_ok);
    // The end of the file still holds 0x5A from the full write, so the refused write left no
    // partial data.
    EXPECT_EQ(end, bytes(10, 0x5A));
    bytes secure(secure_size + 1, 1);
    EXPECT_EQ(QuibexWriteSecureStorage(h, 0, secure.data(), secure_size + 1), st_buffer_too_small);
}

TEST_F(ApiStorage, OffsetBeyondTheEndIsRefusedBeforeAnyTransfer) {
    void *h = open();
    ASSERT_EQ(token->control("transcript on"), "ok");
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    // An offset past the end is refused with st_invalid_param and len is left unchanged.
    EXPECT_EQ(QuibexReadUserStorage(h, user_size + 1, buf, &len), st_invalid_param);
    EXPECT_EQ(len, sizeof buf);
    EXPECT_EQ(QuibexReadUserStorage(h, 0xFFFFFFFF, nullptr, &len), st_invalid_param);
    EXPECT_EQ(QuibexWriteUserStorage(h, user_size + 1, buf, 1), st_invalid_param);
    EXPECT_EQ(QuibexReadSecureStorage(h, secure_size + 1, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexWriteSecureStorage(h, 0x80000000u, buf, 1), st_invalid_param);
    EXPECT_EQ(QuibexReadSecureStorageByAdmin(h, secure_size + 1, buf, &len), st_invalid_param);
    EXPECT_EQ(QuibexWriteSecureStorageByAdmin(h, secure_size + 1, buf, 1), st_invalid_param);
    // None of the read or write instructions appear in the transcript, so every one of these
    // offsets was refused before the device was addressed.
    auto cmds = transcript(*token);
    EXPECT_TRUE(with_ins(cmds, ins_read_file).empty());
    EXPECT_TRUE(with_ins(cmds, 0x3A).empty());
    EXPECT_TRUE(with_ins(cmds, 0x54).empty());
    EXPECT_TRUE(with_ins(cmds, ins_crypt_write).empty());
}

TEST_F(ApiStorage, ReadFileIsSplitIntoChunks) {
    void *h = open();
    ASSERT_EQ(token->control("transcript on"), "ok");
    bytes buf(2500);
    uint32_t len = 2500;
    ASSERT_EQ(QuibexReadUserStorage(h, 0, buf.data(), &len), st_ok);
    auto reads = with_ins(transcript(*token), ins_read_file);
    // 2500 bytes are read as 1024 + 1024 + 452.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(read_length(reads[0]), 1024u);
    EXPECT_EQ(read_length(reads[1]), 1024u);
    EXPECT_EQ(read_length(reads[2]), 452u);
}

TEST_F(ApiStorage, SecureStorageIsEncipheredAtRest) {
    void *h = open();
    bytes plain = make_bytes(1024, 0x21, 3);
    ASSERT_EQ(token->control("transcript on"), "ok");
    ASSERT_EQ(QuibexWriteSecureStorage(h, 0, plain.data(), 1024), st_ok);
    auto writes = with_ins(transcript(*token), ins_crypt_write);
    ASSERT_EQ(writes.size(), 3u);  // 512, 512 and an empty final chunk
    // Both data chunks carry P1 = 0; only the empty final chunk carries 1.
    EXPECT_EQ(writes[0].p1(), 0);
    EXPECT_EQ(writes[1].p1(), 0);
    EXPECT_EQ(writes[2].p1(), 1);

    bytes back(1024);
    uint32_t len = 1024;
    ASSERT_EQ(QuibexReadSecureStorage(h, 0, back.data(), &len), st_ok);
    // The user reads back the plain bytes the cipher write stored.
    EXPECT_EQ(back, plain);

    // The user may not read the raw bytes; the administrator may.
    len = 1024;
    // The raw read needs the administrator; in a user session it is refused with st_not_logged_in.
    EXPECT_EQ(QuibexReadSecureStorageByAdmin(h, 0, back.data(), &len), st_not_logged_in);
    QuibexClose(h);
    h = open_admin();
    bytes raw(1024);
    len = 1024;
    ASSERT_EQ(QuibexReadSecureStorageByAdmin(h, 0, raw.data(), &len), st_ok);
    ASSERT_EQ(len, 1024u);
    EXPECT_NE(raw, plain);
    // The raw bytes are the plain data under 3DES ECB with the default main key, with no padding,
    // so 1024 bytes stay 1024.
    EXPECT_EQ(tdes_ecb(default_main_key(), raw, false), plain);
}

TEST_F(ApiStorage, AdminWriteIsCutAtTheEnd) {
    void *h = open_admin();
    bytes data = make_bytes(100, 0x70);
    // Unlike the user's write, the administrator's 100-byte write starting 10 bytes from the end
    // succeeds and keeps only the first 10 bytes.
    ASSERT_EQ(QuibexWriteSecureStorageByAdmin(h, secure_size - 10, data.data(), 100), st_ok);
    bytes back(40, 0xEE);
    uint32_t len = 40;
    ASSERT_EQ(QuibexReadSecureStorageByAdmin(h, secure_size - 10, back.data(), &len), st_ok);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(bytes(back.begin(), back.begin() + 10), bytes(data.begin(), data.begin() + 10));
}

TEST_F(ApiStorage, UserInfoRoundTrip) {
    void *h = open_admin();
    UserInfo info{};
    info.openType = 0x01020304;
    std::strcpy(info.label, "Payroll key");
    // Url and Tip fill their whole fields with no NUL, so the memcmp shows full-length fields
    // survive the round trip byte for byte.
    std::memset(info.Url, 'u', sizeof info.Url);  // fills its field
    std::strcpy(info.companyName, "Example Works");
    std::strcpy(info.remarks, "remark");
    std::memset(info.Tip, 't', sizeof info.Tip);
    ASSERT_EQ(QuibexSetUserInfo(h, info), st_ok);
    UserInfo back{};
    ASSERT_EQ(QuibexGetUserInfo(h, &back), st_ok);
    EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0);
    // The token's own label followed.
    UserInfo blank{};
    // The blank record's empty label reads back as the token's own label, which the previous set
    // changed.
    ASSERT_EQ(QuibexSetUserInfo(h, blank), st_ok);
    ASSERT_EQ(QuibexGetUserInfo(h, &back), st_ok);
    EXPECT_STREQ(back.label, "Payroll key");
    EXPECT_EQ(back.openType, 0);
}

TEST_F(ApiStorage, UserInfoLabelRule) {
    void *h = open_admin();
    UserInfo back{};
    ASSERT_EQ(QuibexGetUserInfo(h, &back), st_ok);
    EXPECT_STREQ(back.label, "R5 Virtual Token");  // record label empty: token's label

    ASSERT_EQ(token->control("transcript on"), "ok");
    UserInfo same{};
    std::strcpy(same.label, "R5 Virtual Token");
    ASSERT_EQ(QuibexSetUserInfo(h, same), st_ok);
    // Setting a label equal to the token's current one sends no set-label command (CLA 0x80, INS
    // 0x02).
    auto cmds = transcript(*token);
    size_t labels = 0;
    for (const auto &c : cmds)
        labels += c.cla() == 0x80 && c.ins() == ins_set_label;
    EXPECT_EQ(labels, 0u);

    // A label filling all 32 bytes is kept in the record; the token refuses it.
    UserInfo full{};
    std::memset(full.label, 'L', sizeof full.label);
    ASSERT_EQ(QuibexSetUserInfo(h, full), st_ok);
    ASSERT_EQ(QuibexGetUserInfo(h, &back), st_ok);
    // The record keeps all 32 label bytes even though the token's own label does not take them.
    EXPECT_EQ(std::memcmp(back.label, full.label, sizeof full.label), 0);
}

TEST_F(ApiStorage, UserInfoNeedsTheAdministratorToWrite) {
    void *h = open();
    UserInfo info{};
    std::strcpy(info.label, "x");
    // A user session may read the record but not write it; the refusal is also stored as the last
    // error.
    EXPECT_EQ(QuibexSetUserInfo(h, info), st_not_logged_in);
    EXPECT_EQ(QuibexGetLastError(), st_not_logged_in);
    // The refused record left the token's own label as it was.
    UserInfo back{};
    ASSERT_EQ(QuibexGetUserInfo(h, &back), st_ok);
    EXPECT_STREQ(back.label, "R5 Virtual Token");
}

TEST_F(ApiStorage, DeviceInfoOverHid) {
    void *h = open();
    uint32_t kind = 77;
    char fw[16];
    // Prefilling with 'x' means the string compare also proves a terminator was written.
    std::memset(fw, 'x', sizeof fw);
    ASSERT_EQ(QuibexGetDeviceInfo(h, &kind, fw), st_ok);
    // Over the HID interface the device kind is 1.
    EXPECT_EQ(kind, 1u);
    EXPECT_STREQ(fw, "1.05");
    kind = 77;
    // A null firmware buffer is allowed; only the kind is returned.
    ASSERT_EQ(QuibexGetDeviceInfo(h, &kind, nullptr), st_ok);
    EXPECT_EQ(kind, 1u);
}

TEST_F(ApiStorage, SeedKeyChangesTheSeededDigest) {
    void *h = open_admin();
    bytes seed = make_bytes(32, 0xC0);
    // The seed is set by the administrator and is still in effect after reopening as user.
    ASSERT_EQ(QuibexSetSeedKey(h, seed.data()), st_ok);
    QuibexClose(h);
    h = open();
    bytes data = make_bytes(50, 1);
    bytes digest(20);
    uint32_t len = 20;
    ASSERT_EQ(QuibexSHA1WithSeed(h, data.data(), 50, digest.data(), &len), st_ok);
    bytes joined = data;
    joined.insert(joined.end(), seed.begin(), seed.end());
    // The seeded digest is SHA-1 over the data followed by the 32-byte seed.
    EXPECT_EQ(digest, sha1(joined));
}

TEST_F(ApiStorage, MainKeyChangesTheTokenCipher) {
    void *h = open_admin();
    bytes key = make_bytes(32, 0x80, 7);
    ASSERT_EQ(QuibexSetMainKey(h, key.data()), st_ok);
    bytes in = make_bytes(16, 3);
    bytes out(16);
    uint32_t len = 16;
    ASSERT_EQ(QuibexEncrypt(h, 1, 0, in.data(), 16, out.data(), &len), st_ok);
    // Only the first 24 of the 32 key bytes form the 3DES ECB key used by the token's cipher.
    EXPECT_EQ(out, tdes_ecb(bytes(key.begin(), key.begin() + 24), in, true));
}

class ApiDiskStorage : public token_test {
protected:
    // The fixture's virtual token then offers the disk interface, as ApiDiskStorage expects.
    std::string interfaces() const override { return "disk"; }
};

TEST_F(ApiDiskStorage, DeviceKindAndSectorWrites) {
    void *h = open();
    uint32_t kind = 77;
    char fw[16];
    ASSERT_EQ(QuibexGetDeviceInfo(h, &kind, fw), st_ok);
    // Over the disk interface the device kind is 0, with the same firmware string.
    EXPECT_EQ(kind, 0u);
    EXPECT_STREQ(fw, "1.05");
    bytes sectors = make_bytes(2 * 2048, 0x44, 5);
    // Two 2048-byte sectors starting at sector 3 are written; a count of 0x10000 is refused.
    EXPECT_EQ(QuibexWriteSectors(h, 3, 2, sectors.data()), st_ok);
    EXPECT_EQ(QuibexWriteSectors(h, 0, 0x10000, sectors.data()), st_invalid_param);
    // Storage works the same over the disk interface.
    bytes data = make_bytes(2100, 9);
    // 2100 bytes at offset 5 span more than two 1024-byte chunks, so chunked transfer is exercised
    // over the disk interface too.
    ASSERT_EQ(QuibexWriteUserStorage(h, 5, data.data(), 2100), st_ok);
    bytes back(2100);
    uint32_t len = 2100;
    ASSERT_EQ(QuibexReadUserStorage(h, 5, back.data(), &len), st_ok);
    EXPECT_EQ(back, data);
}

TEST_F(ApiStorage, SectorWritesNeedAnOpenDevice) {
    void *h = open();
    QuibexClose(h);
    bytes sector(2048);
    // A closed handle makes the sector write fail with st_invalid_param, and the device
    // information query with some status other than st_ok.
    EXPECT_EQ(QuibexWriteSectors(h, 0, 1, sector.data()), st_invalid_param);
    uint32_t kind = 0;
    EXPECT_NE(QuibexGetDeviceInfo(h, &kind, nullptr), st_ok);
}
