// Malformed input never takes the token down: wrong message types and
// sizes close the connection, bad frames get a status word, chunk
// sequences that do not end are bounded, random bytes are survived.
#include "token_fixture.h"

#include <random>

namespace r5::test {
namespace {

// The one command this file reuses to check that the token still works. expect_alive and the tests
// at the end all compare its reply with the same fixed hex string. Its two data bytes, 00 01, are
// the application number that random_commands_never_kill_it also plants.
const bytes pin_info = apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3);

// Each test gets its own fresh token from token_fixture, so damage from one test cannot carry into
// the next.
class robustness : public token_fixture {
protected:
    // The token still answers on a fresh connection.
    void expect_alive() {
        // A new connection is opened on purpose. Reusing the fixture's wire_ would not show
        // whether the token still accepts new clients after a test has broken a connection.
        wire_client w(vt_.hid_path(), wire_kind::hid);
        EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
    }
};

// Each case uses its own bus_client because the connection is expected to close after the message.
// A shared client would make every case after the first one pass trivially.
TEST_F(robustness, messages_of_a_wrong_type_or_size_close_the_connection) {
    const bytes cases[] = {
        {},
        {0x00},
        {0x7F, 1, 2},
        {0x81, 0},
        {0x01, 0x00, 0x41},          // short output report
        bytes(67, 0x01),             // one byte too long
        {0x02, 0x00},                // GET_FEATURE without its length
        {0x03, 0x00},                // GET_CAPS with a body
        bytes{0x04} + bytes(30, 0),  // SCSI on a HID interface
    };
    for (const auto &m : cases) {
        bus_client c(vt_.hid_path());
        ASSERT_TRUE(c.connected());
        // An empty packet reads as the end of the stream: closed as well.
        ASSERT_TRUE(c.send(m));
        // The wait is bounded, so a token that keeps the connection open fails the case instead of
        // hanging the test. The hex of the message labels which case failed.
        EXPECT_TRUE(c.wait_closed(5000)) << hex(m);
    }
    expect_alive();
}

// Each frame starts from a valid frame built from pin_info, with one or two bytes changed. The
// whole frame then goes out as raw reports. The reply must be a frame whose first byte is 0xAA and
// that carries the status expected for that case.
TEST_F(robustness, malformed_frames_get_a_status_word) {
    struct frame_case {
        const char *name;
        bytes frame;
        uint16_t sw;
    };
    bytes good = hid_command_frame(pin_info, 9);
    bytes bad_marker = good;
    bad_marker[0] = 0xEE;
    bytes bad_tag = good;
    bad_tag[20] = 0x13;
    bytes bad_payload = good;
    // This adds one to byte 16, so the frame no longer agrees with its real size. The result wraps
    // within uint8_t if the byte was 0xFF.
    bad_payload[16] = static_cast<uint8_t>(bad_payload[16] + 1);
    bytes cmd_len_too_big = good;
    // Bytes 22 and 16 are changed together. This frame is a separate case from bad_payload,
    // although both expect 0x6700.
    cmd_len_too_big[22] = 0x40;
    cmd_len_too_big[16] = 0x43;
    const frame_case cases[] = {
        {"too short", bytes(10, 0xFE), 0x6A80},
        {"wrong marker", bad_marker, 0x6A80},
        {"wrong tag", bad_tag, 0x6A80},
        {"payload length disagrees", bad_payload, 0x6700},
        {"command longer than the frame", cmd_len_too_big, 0x6700},
    };
    for (const auto &c : cases) {
        wire_client w(vt_.hid_path(), wire_kind::hid);
        // The frame is split with hid_chunks and sent through raw(). This skips transmit, which
        // would build its own well-formed frame and never send the malformed one.
        for (const auto &r : hid_chunks(c.frame))
            ASSERT_TRUE(w.raw().send(msg_out_report(r)));
        bytes f = w.read_reply_frame();
        // The reply must hold at least 25 bytes before bytes 23 and 24 are read.
        ASSERT_GE(f.size(), 25u) << c.name;
        EXPECT_EQ(f[0], 0xAA) << c.name;
        // The status is read big-endian. For example, bytes 6A 80 give (0x6A << 8) | 0x80 =
        // 0x6A80.
        EXPECT_EQ((f[23] << 8) | f[24], c.sw) << c.name;
    }
    expect_alive();
}

TEST_F(robustness, a_chunk_sequence_that_does_not_end_is_bounded) {
    wire_client w(vt_.hid_path(), wire_kind::hid);
    bytes chunk(65, 0x11);
    chunk[0] = 0;
    // Byte 1 keeps 63 in its low six bits for every chunk. Only the top bits change: 0x80 on this
    // first chunk, none on the forty that follow, and 0x40 on the chunk after the reply.
    chunk[1] = 0x80 | 63;
    ASSERT_TRUE(w.raw().send(msg_out_report(chunk)));
    chunk[1] = 63;
    for (int i = 0; i < 40; ++i)  // 41 x 63 bytes, past the 2048-byte buffer
        ASSERT_TRUE(w.raw().send(msg_out_report(chunk)));
    bytes f = w.read_reply_frame();
    ASSERT_GE(f.size(), 25u);
    EXPECT_EQ(f[19], 0);
    // The overrun is answered with a status frame rather than a dropped connection. The same wire
    // is used again below.
    EXPECT_EQ((f[23] << 8) | f[24], 0x6700);
    // The rest of that sequence is ignored; the next frame is served.
    chunk[1] = 0x40 | 63;
    // This 0x40 chunk is one of the ignored rest of the sequence, so transmit on the same wire
    // must still get the normal reply.
    ASSERT_TRUE(w.raw().send(msg_out_report(chunk)));
    EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
}

// The reply only has to carry a status, and it may be either of two. The test does not fix which
// length check the token hits first.
TEST_F(robustness, commands_whose_lengths_lie_are_refused) {
    const bytes cases[] = {
        {0x80, 0x38, 0, 0, 0, 0, 8, 0x00, 0x01, 0, 0, 0, 4, 0x00, 0x20},  // name past the data
        {0x80, 0x3A, 0, 0, 6, 0x00, 0x01, 0, 0, 0x00, 0x05},              // no name, no length
        apdu_ext(0x80, 0x18, 0, 1, bytes(300, 0), -1),
        apdu_ext(0xC0, 0x12, 0, 0, bytes(39, 0), 0),
        apdu_ext(0x80, 0xA4, 0, 0, {0, 1, 0, 1, 0, 1, 0, 40}, -1),
        apdu_ext(0x80, 0xA4, 0, 0, bytes{0, 1, 0, 1, 0, 1, 0, 40} + bytes(48, 0), -1),
        apdu_ext(0xC0, 0x90, 0, 0, {0, 1, 0, 0, 0, 1, 0, 9, 'R'}, 1),
        apdu_ext(0xC0, 0x56, 1, 0, {0, 1, 0, 0, 0, 14}, -1),
    };
    for (const auto &c : cases) {
        // Each command goes through the fixture's session, so a command that broke the token would
        // also break every later case.
        bytes r = s().run(c);
        ASSERT_GE(r.size(), 2u) << hex(c);
        uint16_t st = sw_of(r);
        EXPECT_TRUE(st == 0x6700 || st == 0x6A80) << hex(c) << " -> " << std::hex << st;
    }
    expect_alive();
}

// A second token process adds the whole-HID and disk interfaces. That gives three paths: the
// fixture's chunked HID, the second process's HID, and its disk. The fixed seed 1234 makes every
// run send the same bytes.
TEST_F(robustness, random_bytes_on_every_interface_never_kill_it) {
    vtoken_options o;
    o.interfaces = "hid-whole,disk";
    vtoken_process vt(o);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 200);
    const std::string paths[] = {vt_.hid_path(), vt.hid_path(), vt.disk_path()};
    for (const auto &path : paths) {
        for (int round = 0; round < 60; ++round) {
            bus_client c(path);
            ASSERT_TRUE(c.connected());
            // Well-typed messages with random bodies, and random frames in
            // reports of the right size.
            bytes m;
            // Rounds cycle through three kinds of message by round % 3. Rounds 0, 3, 6 get raw
            // bytes, rounds 1, 4, 7 get output reports, and rounds 2, 5, 8 get SCSI messages.
            switch (round % 3) {
            case 0:
                // The length is 1 to 201, never 0. The empty message is already covered by the
                // first test.
                m.resize(static_cast<size_t>(len(rng)) + 1);
                for (auto &b : m)
                    b = static_cast<uint8_t>(byte(rng));
                break;
            case 1:
                // The report is 1094 bytes on the whole-HID path and 66 bytes on the other two.
                // Byte 1 stays 0.
                m = bytes(path == vt.hid_path() ? 1094 : 66, 0);
                m[0] = 0x01;
                for (size_t i = 2; i < m.size(); ++i)
                    m[i] = static_cast<uint8_t>(byte(rng));
                // Rounds where round % 3 == 1 and round is even (4, 10, 16 and so on) get FE 01 at
                // bytes 2 and 3.
                if (round % 2 == 0) {
                    m[2] = 0xFE;
                    m[3] = 0x01;
                }
                break;
            default: {
                bytes cdb(12);
                for (auto &b : cdb)
                    b = static_cast<uint8_t>(byte(rng));
                bytes data(static_cast<size_t>(len(rng)));
                for (auto &b : data)
                    b = static_cast<uint8_t>(byte(rng));
                // On odd rounds the SCSI message gets direction 1 and no data. On even rounds it
                // gets direction 0 and the random data.
                m = msg_scsi(cdb, static_cast<uint8_t>(round % 2), 4096, round % 2 ? bytes{} : data);
                break;
            }
            }
            // Neither the send result nor the reply is checked. The only requirement is that the
            // process survives, which the checks below test.
            c.send(m);
            c.receive(50);
        }
    }
    expect_alive();
    // expect_alive covers only the fixture's token. These two checks confirm that the second
    // process still answers on both of its interfaces.
    wire_client whole(vt.hid_path(), wire_kind::hid_whole);
    EXPECT_EQ(hex(whole.transmit(pin_info)), "0606019000");
    wire_client disk(vt.disk_path(), wire_kind::disk);
    EXPECT_EQ(hex(disk.transmit(pin_info)), "0606019000");
}

// This sends 400 commands with fixed seed 99. Each takes a class by i % 3 and an instruction from
// the 30 listed. Both small parameters are in 0 to 2, and the data is 0 to 63 random bytes.
TEST_F(robustness, random_commands_never_kill_it) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    const uint8_t ins[] = {0x02, 0x04, 0x0A, 0x12, 0x14, 0x16, 0x18, 0x1A, 0x26, 0x28,
                           0x36, 0x38, 0x3A, 0x40, 0x42, 0x50, 0x54, 0x56, 0x60, 0x90,
                           0xA4, 0xA8, 0xAA, 0xAC, 0xB0, 0xB2, 0xB4, 0xB8, 0xBA, 0xC4};
    const uint8_t cla[] = {0x80, 0x84, 0xC0};
    // The user PIN of application 1 is verified first. This lets commands that need a login go
    // beyond the security check.
    ASSERT_EQ(sw_of(s().verify_pin(1, 1, "12345678")), 0x9000);
    for (int i = 0; i < 400; ++i) {
        bytes data(static_cast<size_t>(byte(rng) % 64));
        for (auto &b : data)
            b = static_cast<uint8_t>(byte(rng));
        if (data.size() >= 2 && i % 2 == 0) {
            data[0] = 0;
            data[1] = 1;  // a known application, to get past the first check
        }
        bytes a = apdu_ext(cla[i % 3], ins[static_cast<size_t>(byte(rng)) % sizeof(ins)],
                           static_cast<uint8_t>(byte(rng) % 3), static_cast<uint8_t>(byte(rng) % 3), data,
                           i % 4 == 0 ? -1 : byte(rng) * 4);
        bytes r = s().run(a);
        // Only a reply with a status is required, whatever its value.
        ASSERT_GE(r.size(), 2u) << hex(a);
    }
    expect_alive();
}

}  // namespace
}  // namespace r5::test
