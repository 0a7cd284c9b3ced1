// The four interface kinds on the bus: capabilities, chunked, whole-frame
// and feature-polled HID, the disk's SCSI requests, several connections.
#include "token_fixture.h"

#include <cstring>

namespace r5::test {
namespace {

// One row per interface kind: the list passed to the token, the wire kind the client speaks, and
// the report lengths the capabilities query must return. A zero means the kind has no report of
// that sort.
struct kind_case {
    const char *name;
    const char *interfaces;
    wire_kind kind;
    uint16_t out_len, in_len, feature_len;
};

const kind_case kind_cases[] = {
    {"Chunked", "hid", wire_kind::hid, 65, 65, 65},
    {"WholeFrame", "hid-whole", wire_kind::hid_whole, 1093, 1093, 0},
    {"FeaturePolled", "hid-feature", wire_kind::hid_feature, 65, 0, 65},
    {"Disk", "disk", wire_kind::disk, 0, 0, 0},
};

// Gives gtest the row's name, so failures show "Disk" or a similar name instead of raw bytes.
void PrintTo(const kind_case &c, std::ostream *os) { *os << c.name; }

vtoken_options with_interfaces(const char *list) {
    vtoken_options o;
    o.interfaces = list;
    return o;
}

class each_kind : public ::testing::TestWithParam<kind_case> {
protected:
    // Each parameterised test starts its own token that exposes only the interfaces of its row;
    // path() picks the disk socket only for the disk row.
    each_kind() : vt_(with_interfaces(GetParam().interfaces)) {}
    std::string path() const { return GetParam().kind == wire_kind::disk ? vt_.disk_path() : vt_.hid_path(); }
    vtoken_process vt_;
};

TEST_P(each_kind, reports_its_capabilities) {
    bus_client c(path());
    ASSERT_TRUE(c.connected());
    caps k;
    ASSERT_TRUE(query_caps(c, k));
    EXPECT_EQ(k.output_len, GetParam().out_len);
    EXPECT_EQ(k.input_len, GetParam().in_len);
    EXPECT_EQ(k.feature_len, GetParam().feature_len);
}

TEST_P(each_kind, runs_commands_with_long_replies_and_long_commands) {
    wire_client w(path(), GetParam().kind);
    token_session s(w);
    bytes info = s.get_dev_info();
    ASSERT_EQ(sw_of(info), 0x9000);
    // 228 bytes is 226 bytes of device information plus the two status bytes.
    EXPECT_EQ(info.size(), 228u);
    uint16_t app = s.open_product_app();
    ASSERT_EQ(app, 1);
    ASSERT_EQ(sw_of(s.verify_pin(app, 1, "12345678")), 0x9000);
    bytes data(1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(sw_of(s.write_file(app, "R5_UserStorage", 512, data)), 0x9000);
    bytes back = s.read_file(app, "R5_UserStorage", 512, 1024);
    EXPECT_EQ(sw_of(back), 0x9000);
    EXPECT_EQ(data_of(back), data);
}

TEST_P(each_kind, replies_go_to_the_connection_that_asked) {
    wire_client a(path(), GetParam().kind);
    wire_client b(path(), GetParam().kind);
    // a sends a command and does not read its reply yet. b's exchange in between must get b's own
    // reply, and a's reply must still be waiting for a afterwards.
    ASSERT_TRUE(a.send_command(apdu_ext(0xC0, 0x0A, 0, 0x80, {}, 128), a.next_seq()));
    bytes from_b = b.transmit(apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3));
    EXPECT_EQ(hex(from_b), "0606019000");
    bytes fa = a.read_reply_frame();
    ASSERT_FALSE(fa.empty());
    std::string text = hex(fa);
    EXPECT_NE(text.find("72359000"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(kinds, each_kind, ::testing::ValuesIn(kind_cases),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

// Walks the chunked reply by hand. The frame is 23 header bytes plus 226 data bytes plus 2 status
// bytes, which makes 251, cut into 63 + 63 + 63 + 62.
TEST(hid_chunked, reply_frame_layout_and_chunk_headers) {
    vtoken_process vt;
    wire_client w(vt.hid_path(), wire_kind::hid);
    ASSERT_TRUE(w.send_command(apdu_ext(0x80, 0x04, 0, 0, {}, 0), 0x42));
    // 226 data bytes + SW + 23 header = 251 bytes: chunks 63,63,63,62.
    std::vector<uint8_t> headers;
    bytes frame;
    for (int i = 0; i < 4; ++i) {
        bytes m = w.raw().receive(5000);
        ASSERT_EQ(m.size(), 66u);
        ASSERT_EQ(m[0], 0x81);
        ASSERT_EQ(m[1], 0x00);
        headers.push_back(m[2]);
        // Each 66-byte message starts with 0x81, 0x00 and a chunk header. The low six bits of the
        // header give that chunk's data length, and the data starts at byte 3.
        frame.insert(frame.end(), m.begin() + 3, m.begin() + 3 + (m[2] & 0x3F));
    }
    // The lengths 63 (0x3F) and 62 (0x3E) sit in the low bits; the first header also has 0x80 set
    // and the last one has 0x40 set.
    EXPECT_EQ(headers, (std::vector<uint8_t>{0xBF, 0x3F, 0x3F, 0x7E}));
    ASSERT_EQ(frame.size(), 251u);
    EXPECT_EQ(frame[0], 0xAA);
    // The frame's bytes 2 and 3 hold 231 (228 + 3) low byte first. Byte 19 echoes the sequence
    // number 0x42 that was sent, and bytes 21 and 22 hold 228 high byte first.
    EXPECT_EQ(frame[2] | (frame[3] << 8), 228 + 3);
    EXPECT_EQ(frame[19], 0x42);
    EXPECT_EQ(frame[20], 0x12);
    EXPECT_EQ((frame[21] << 8) | frame[22], 228);
    // The status bytes sit right after the 226 data bytes that start at offset 23.
    EXPECT_EQ(frame[249], 0x90);
    EXPECT_EQ(frame[250], 0x00);
}

TEST(hid_chunked, replies_are_also_kept_for_feature_polling) {
    vtoken_process vt;
    wire_client w(vt.hid_path(), wire_kind::hid);
    ASSERT_TRUE(w.send_command(apdu_ext(0x80, 0x14, 0, 0, {0x00, 0x01}, 3), 7));
    bus_client &c = w.raw();
    bytes in = c.receive(5000);
    ASSERT_EQ(in.size(), 66u);
    // A feature get after the input report must return the same report, marked 0x82 instead of
    // 0x81 in byte 0.
    ASSERT_TRUE(c.send(msg_get_feature(0, 65)));
    bytes f = c.receive(5000);
    ASSERT_EQ(f.size(), 66u);
    EXPECT_EQ(f[0], 0x82);
    EXPECT_TRUE(std::equal(f.begin() + 1, f.end(), in.begin() + 1));
    // Nothing more queued: an empty report.
    ASSERT_TRUE(c.send(msg_get_feature(0, 65)));
    f = c.receive(5000);
    ASSERT_EQ(f.size(), 66u);
    EXPECT_EQ(f[2], 0x00);
}

// A token that has only the feature-polled interface must not push input reports. A chunked client
// therefore times out after 300 ms, while a polling client gets the reply to its own command.
TEST(hid_feature, sends_no_input_reports) {
    vtoken_options o;
    o.interfaces = "hid-feature";
    vtoken_process vt(o);
    wire_client w(vt.hid_path(), wire_kind::hid);  // sends chunks, listens for input reports
    ASSERT_TRUE(w.send_command(apdu_ext(0x80, 0x14, 0, 0, {0x00, 0x01}, 3), 3));
    bytes m;
    EXPECT_EQ(w.raw().receive(m, 300), recv_status::timeout);
    wire_client poll(vt.hid_path(), wire_kind::hid_feature);
    EXPECT_EQ(hex(poll.transmit(apdu_ext(0x80, 0x14, 0, 0, {0x00, 0x01}, 3))), "0606019000");
}

TEST(hid_whole, refuses_a_reply_that_would_not_fit_the_frame) {
    vtoken_options o;
    o.interfaces = "hid-whole";
    // The buffer is capped at 1099 bytes, so the largest reply frame the token will build is
    // smaller than what the first command asks for.
    o.extra_args = {"--max-buffer", "1099"};
    vtoken_process vt(o);
    wire_client w(vt.hid_path(), wire_kind::hid_whole);
    token_session s(w);
    // Bytes 4 and 5 hold the requested length high byte first: 0x044A is 1098 and matches the Le
    // given to apdu_ext.
    bytes d = {0x00, 0x01, 0x00, 0x00, 0x04, 0x4A, 0x00, 0x0E};  // 1098 bytes
    d = d + to_bytes("R5_UserStorage");
    EXPECT_EQ(hex(s.run(apdu_ext(0x80, 0x38, 0, 0, d, 1098))), "6700");
    // 1067 data bytes still fit the 1092-byte frame.
    d[4] = 0x04;
    // 0x042B is 1067. The reply is 1067 data bytes plus the 2 status bytes, which makes 1069.
    d[5] = 0x2B;
    bytes ok = s.run(apdu_ext(0x80, 0x38, 0, 0, d, 1067));
    EXPECT_EQ(sw_of(ok), 0x9000);
    EXPECT_EQ(ok.size(), 1069u);
}

class disk : public ::testing::Test {
protected:
    disk() : vt_(with_interfaces("hid,disk")), c_(vt_.disk_path()) {}
    // status starts at 0xFF, so a failed send, a short reply or a reply whose first byte is not
    // 0x84 leaves a nonzero status and an empty result. Otherwise byte 1 is the SCSI status and
    // the rest is the data.
    bytes request(const bytes &cdb, uint8_t dir, uint32_t cap, const bytes &out, uint8_t &status) {
        status = 0xFF;
        if (!c_.send(msg_scsi(cdb, dir, cap, out)))
            return {};
        bytes m = c_.receive(5000);
        if (m.size() < 2 || m[0] != 0x84)
            return {};
        status = m[1];
        return bytes(m.begin() + 2, m.end());
    }
    vtoken_process vt_;
    bus_client c_;
};

TEST_F(disk, inquiry_reports_a_present_device) {
    uint8_t st = 0;
    bytes d = request({0x12, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0}, 1, 128, {}, st);
    EXPECT_EQ(st, 0);
    ASSERT_GE(d.size(), 36u);
    EXPECT_NE(d[0], 0);
    // Bytes 16 and 17 of the 36-byte inquiry data must read "R5".
    EXPECT_EQ(std::string(d.begin() + 16, d.begin() + 18), "R5");
}

TEST_F(disk, max_transfer_control_and_bulk_echo) {
    uint8_t st = 0;
    bytes mt = request({0xF9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 4, {}, st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(mt.size(), 4u);
    // The four reply bytes are read low byte first and must give 32768.
    EXPECT_EQ(mt[0] | (mt[1] << 8) | (mt[2] << 16) | (mt[3] << 24), 32768);
    request({0xFB, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, {}, st);
    EXPECT_EQ(st, 0);

    bytes data(1024, 0);
    // Only the first 513 bytes get the counting pattern (wrapping at 256) and the rest stay zero,
    // so the echo also checks that the zero tail comes back intact.
    for (size_t i = 0; i < 513; ++i)
        data[i] = static_cast<uint8_t>(i);
    // This CDB is reused below with two bad payloads. 1000 bytes is not a multiple of 512, and
    // 33280 bytes (32768 + 512) is more than the maximum transfer, so both must end with status 2.
    bytes block = {0xFF, 0x01, 0x07, 0x78, 0x56, 0x34, 0x12, 0x01, 0x02, 0, 0, 0};
    request(block, 0, 0, data, st);
    EXPECT_EQ(st, 0);
    bytes back = request({0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1024, {}, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(back, data);
    // Not a multiple of 512, or more than the token takes: CHECK CONDITION.
    request(block, 0, 0, bytes(1000, 1), st);
    EXPECT_EQ(st, 2);
    request(block, 0, 0, bytes(32768 + 512, 1), st);
    EXPECT_EQ(st, 2);
}

TEST_F(disk, write10_lands_in_the_disk_area_and_survives_a_restart) {
    bytes sectors(2 * 2048);
    for (size_t i = 0; i < sectors.size(); ++i)
        sectors[i] = static_cast<uint8_t>(i * 31);
    uint8_t st = 0;
    // Byte 5 is the start sector (62) and byte 8 the count (2). Sectors 62 and 63 are the last two
    // of 64, and each sector is 2048 bytes, so 4096 bytes fill the count.
    request({0x2A, 0, 0, 0, 0, 62, 0, 0, 2, 0, 0, 0}, 0, 0, sectors, st);
    EXPECT_EQ(st, 0);
    // Past the 64 sectors, or data not matching the count: refused.
    request({0x2A, 0, 0, 0, 0, 63, 0, 0, 2, 0, 0, 0}, 0, 0, sectors, st);
    EXPECT_EQ(st, 2);
    request({0x2A, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}, 0, 0, sectors, st);
    EXPECT_EQ(st, 2);

    vt_.restart();
    // The restart replaces the socket, so the client has to connect again before reading back.
    c_.connect(vt_.disk_path());
    bytes back = request({0x28, 0, 0, 0, 0, 62, 0, 0, 2, 0, 0, 0}, 1, 4096, {}, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(back, sectors);
}

TEST_F(disk, frame_exchange_and_its_failures) {
    uint8_t st = 0;
    // The two CDBs differ only in byte 1, and a fixed signature follows in bytes 2 to 10. Changing
    // any signature byte makes the request fail.
    const bytes send_blk = {0xFE, 0x01, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0};
    const bytes recv_blk = {0xFE, 0x02, 'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S', 0};
    // Nothing to receive yet.
    request(recv_blk, 1, 2051, {}, st);
    EXPECT_EQ(st, 2);
    bytes cmd = apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3);
    // The frame sent to the token is 0x12, 0x00, the APDU length in one byte, then the APDU
    // itself.
    bytes frame = bytes{0x12, 0x00, static_cast<uint8_t>(cmd.size())} + cmd;
    request(send_blk, 0, 0, frame, st);
    EXPECT_EQ(st, 0);
    bytes reply = request(recv_blk, 1, 2051, {}, st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(hex(reply), "1200050606019000");
    // A wrong signature or a frame without its 0x12 byte is refused.
    bytes bad_sig = send_blk;
    bad_sig[5] = 'X';
    request(bad_sig, 0, 0, frame, st);
    EXPECT_EQ(st, 2);
    bytes bad_frame = frame;
    bad_frame[0] = 0x13;
    request(send_blk, 0, 0, bad_frame, st);
    EXPECT_EQ(st, 2);
    // An opcode the disk does not handle ends with status 2.
    request({0x5A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 16, {}, st);
    EXPECT_EQ(st, 2);
}

}  // namespace
}  // namespace r5::test
