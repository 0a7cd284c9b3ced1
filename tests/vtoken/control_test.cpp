// Every control command, observed from the wire.
#include "token_fixture.h"

#include <sys/stat.h>

namespace r5::test {
namespace {

// lstat does not follow a symbolic link, so this checks only that the directory entry itself is
// there, which for the socket path is what unplug removes and plug restores.
bool exists(const std::string &path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

// The table's GetPinInfoUser command. A normal answer is "0606019000", its three data bytes
// followed by the success status, so that string stands throughout for a token that answers
// normally.
const bytes pin_info = apdu_ext(0x80, 0x14, 0, 1, {0x00, 0x01}, 3);

using control = token_fixture;

// Unplug removes the socket path, closes the fixture's connection and refuses new ones; plug
// brings the path back, and reconnect() replaces the closed connection before the session talks
// again.
TEST_F(control, unplug_removes_the_socket_and_closes_connections_plug_restores) {
    EXPECT_EQ(vt_.control("unplug"), "ok");
    EXPECT_FALSE(exists(vt_.hid_path()));
    EXPECT_TRUE(wire().raw().wait_closed(5000));
    bus_client again(vt_.hid_path());
    EXPECT_FALSE(again.connected());
    EXPECT_EQ(vt_.control("plug"), "ok");
    EXPECT_TRUE(exists(vt_.hid_path()));
    reconnect();
    EXPECT_EQ(hex(s().run(pin_info)), "0606019000");
}

// Builds three kinds of state before the unplug: a verified user PIN, one failed administrator try
// and a digest with data in it. After plug and reconnect the digest and the verification are gone,
// while the tries still show the failure, admin 5 against 6 before. The application is opened
// again after reconnect before it is used.
TEST_F(control, unplugging_loses_the_volatile_state_and_keeps_the_saved_one) {
    uint16_t app = s().open_product_app();
    ASSERT_EQ(sw_of(s().verify_pin(app, 1, "12345678")), 0x9000);
    ASSERT_EQ(sw_of(s().verify_pin(app, 0, "bad")), 0x63C5);
    ASSERT_EQ(sw_of(s().digest_init(2)), 0x9000);
    // Feeding the digest from a file needs the verified user; after the unplug the same call gets
    // 0x6982.
    ASSERT_EQ(sw_of(s().digest_file_update(app, 0, 32)), 0x9000);
    ASSERT_EQ(vt_.control("unplug"), "ok");
    ASSERT_EQ(vt_.control("plug"), "ok");
    reconnect();
    app = s().open_product_app();
    EXPECT_EQ(sw_of(s().digest_final()), 0x6985) << "the digest in progress is gone";
    ASSERT_EQ(sw_of(s().digest_init(2)), 0x9000);
    EXPECT_EQ(sw_of(s().digest_file_update(app, 0, 32)), 0x6982) << "the user is no longer verified";
    EXPECT_EQ(vt_.control("tries"), "user 6 admin 5") << "the tries were saved";
}

// Each of the first two transmits waits 300 and gets nothing, and the third gets a normal answer.
// Dropping only one reply would fail the second check, and dropping three would fail the third.
TEST_F(control, drop_replies_loses_exactly_n_replies) {
    EXPECT_EQ(vt_.control("drop-replies 2"), "ok");
    EXPECT_TRUE(wire().transmit(pin_info, 300).empty());
    EXPECT_TRUE(wire().transmit(pin_info, 300).empty());
    EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000");
}

TEST_F(control, delay_ms_holds_the_next_reply) {
    EXPECT_EQ(vt_.control("delay-ms 400"), "ok");
    ASSERT_TRUE(wire().send_command(pin_info, wire().next_seq()));
    bytes m;
    // Nothing may arrive within 100 while the reply is held for 400. The delayed frame is then
    // drained, so the final transmit sees only its own reply, which comes without delay.
    EXPECT_EQ(wire().raw().receive(m, 100), recv_status::timeout);
    bytes f = wire().read_reply_frame(5000);
    EXPECT_FALSE(f.empty());
    // Only the next reply waits.
    EXPECT_EQ(hex(wire().transmit(pin_info, 5000)), "0606019000");
}

TEST_F(control, stale_seq_sends_an_older_frame_first) {
    EXPECT_EQ(vt_.control("stale-seq 1"), "ok");
    // In a reply frame, byte 19 carries the sequence number, bytes 21–22 the declared length and
    // the reply itself starts at 23. Both frames are read here by hand: the first has a different
    // number, the second the command's own and the normal answer.
    uint8_t seq = wire().next_seq();
    ASSERT_TRUE(wire().send_command(pin_info, seq));
    bytes first = wire().read_reply_frame();
    bytes second = wire().read_reply_frame();
    ASSERT_GE(first.size(), 25u);
    ASSERT_GE(second.size(), 28u);
    EXPECT_NE(first[19], seq);
    EXPECT_EQ(second[19], seq);
    EXPECT_EQ(hex(bytes(second.begin() + 23, second.end())), "0606019000");
    // The client's sequence check skips it.
    EXPECT_EQ(vt_.control("stale-seq 1"), "ok");
    EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000");
}

// Reply frames normally begin with the marker bytes 0xAA 0xAA; corrupt 1 changes both in one
// frame, and the normal transmit that follows shows only that frame was touched.
TEST_F(control, corrupt_removes_the_marker) {
    EXPECT_EQ(vt_.control("corrupt 1"), "ok");
    ASSERT_TRUE(wire().send_command(pin_info, wire().next_seq()));
    bytes f = wire().read_reply_frame();
    ASSERT_GE(f.size(), 2u);
    EXPECT_NE(f[0], 0xAA);
    EXPECT_NE(f[1], 0xAA);
    EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000");
}

TEST_F(control, overlong_declares_more_than_it_sends) {
    EXPECT_EQ(vt_.control("overlong 1"), "ok");
    ASSERT_TRUE(wire().send_command(pin_info, wire().next_seq()));
    bytes f = wire().read_reply_frame();
    ASSERT_GE(f.size(), 23u);
    // The declared length counts what follows the 23-byte header. A normal 5-byte reply gives a
    // 28-byte frame, so any declared length above 5 passes the check below.
    size_t declared = static_cast<size_t>((f[21] << 8) | f[22]);
    EXPECT_GT(23 + declared, f.size());
    EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000");
}

// The same faults on the disk interface, whose frames begin with the marker 0x12 and carry a
// big-endian length in bytes 1–2 after a 3-byte header. This token is a separate process, started
// with only the disk interface, and every command goes out with sequence 0.
TEST_F(control, faults_apply_to_disk_replies_too) {
    vtoken_options o;
    o.interfaces = "disk";
    vtoken_process vt(o);
    wire_client w(vt.disk_path(), wire_kind::disk);
    EXPECT_EQ(vt.control("corrupt 1"), "ok");
    ASSERT_TRUE(w.send_command(pin_info, 0));
    bytes f = w.read_reply_frame();
    ASSERT_FALSE(f.empty());
    EXPECT_NE(f[0], 0x12);
    EXPECT_EQ(vt.control("overlong 1"), "ok");
    ASSERT_TRUE(w.send_command(pin_info, 0));
    f = w.read_reply_frame();
    ASSERT_GE(f.size(), 3u);
    EXPECT_GT(static_cast<size_t>((f[1] << 8) | f[2]) + 3, f.size());
    EXPECT_EQ(vt.control("drop-replies 1"), "ok");
    ASSERT_TRUE(w.send_command(pin_info, 0));
    EXPECT_TRUE(w.read_reply_frame(300).empty());
    EXPECT_EQ(hex(w.transmit(pin_info)), "0606019000");
}

// The reply frame the client reads for one command, empty when none came.
bytes one_reply(wire_client &w, const bytes &cmd) {
    // A failed send returns empty, which the rows below read the same way as a dropped reply.
    if (!w.send_command(cmd, w.next_seq()))
        return {};
    return w.read_reply_frame(300);
}

// Each row aims one fault at the third reply after it is armed and sends four commands, of which
// only reply 3 may show it. The rows run in turn on one connection, so each later row still seeing
// its fault at k == 3 shows that counting starts when the fault is armed.
TEST_F(control, a_fault_aimed_at_the_kth_reply_hits_that_reply_only) {
    struct row {
        const char *line;
        // True when the reply frame shows the fault.
        bool (*faulted)(const bytes &frame);
    };
    const row rows[] = {
        {"at 3 drop-replies 1", [](const bytes &f) { return f.empty(); }},
        {"at 3 corrupt 1", [](const bytes &f) { return f.size() >= 2 && f[0] != 0xAA && f[1] != 0xAA; }},
        {"at 3 overlong 1",
         [](const bytes &f) {
             // The frame is shorter than the 23-byte header plus its declared length, the same
             // test as in overlong_declares_more_than_it_sends.
             return f.size() >= 23 && 23 + (size_t{f[21]} << 8 | size_t{f[22]}) > f.size();
         }},
        {"at 3 stale-seq 1", [](const bytes &f) { return f.size() >= 25 && f[23] == 0x6F; }},
    };
    for (const row &r : rows) {
        ASSERT_EQ(vt_.control(r.line), "ok") << r.line;
        for (int k = 1; k <= 4; ++k) {
            bytes f = one_reply(wire(), pin_info);
            EXPECT_EQ(r.faulted(f), k == 3) << r.line << ", reply " << k;
            // A stale frame is marked by 0x6F at byte 23, where a normal reply's data starts with
            // 06. The real reply follows it and is read off here, so it does not stand in for
            // reply 4.
            if (!f.empty() && k == 3 && f[23] == 0x6F)
                wire().read_reply_frame(300);  // the real reply after the stale one
        }
    }
}

TEST_F(control, an_aimed_count_covers_that_many_replies_from_the_kth) {
    ASSERT_EQ(vt_.control("at 2 drop-replies 2"), "ok");
    std::vector<bool> came;
    for (int k = 1; k <= 4; ++k)
        came.push_back(!one_reply(wire(), pin_info).empty());
    // at 2 drop-replies 2 drops the second and third replies and no others, so came reads true,
    // false, false, true.
    EXPECT_EQ(came, (std::vector<bool>{true, false, false, true}));
}

// The first transmit is reply 1 and comes back normally. Reply 2 belongs to the LED command: the
// token carries it out and then unplugs instead of answering, so the connection closes and the
// path goes. The control channel still answers while unplugged, which is how the LED mode is read.
TEST_F(control, unplug_at_the_kth_reply_carries_out_the_command_and_sends_nothing) {
    ASSERT_EQ(vt_.control("at 2 unplug"), "ok");
    EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000");
    const bytes led_2 = apdu_ext(0xC0, 0x40, 0, 2, {0x00, 0x00, 0x4E, 0x20}, -1);
    ASSERT_TRUE(wire().send_command(led_2, wire().next_seq()));
    EXPECT_TRUE(wire().raw().wait_closed(5000));
    EXPECT_FALSE(exists(vt_.hid_path()));
    EXPECT_EQ(vt_.control("led"), "2") << "the command was carried out";
    EXPECT_EQ(vt_.control("plug"), "ok");
    reconnect();
    EXPECT_EQ(hex(s().run(pin_info)), "0606019000");
}

// One immediate and two aimed faults are armed, and all must be gone. Three normal answers cover
// the drop count, the corrupt count of 3 and reply 2 where the unplug was aimed, and the path
// still existing shows that no unplug fired.
TEST_F(control, clear_faults_cancels_armed_and_aimed_faults) {
    ASSERT_EQ(vt_.control("drop-replies 5"), "ok");
    ASSERT_EQ(vt_.control("at 1 corrupt 3"), "ok");
    ASSERT_EQ(vt_.control("at 2 unplug"), "ok");
    ASSERT_EQ(vt_.control("clear-faults"), "ok");
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(hex(wire().transmit(pin_info)), "0606019000") << k;
    EXPECT_TRUE(exists(vt_.hid_path()));
}

TEST_F(control, led_reports_the_mode_last_set) {
    // A fresh token reports 0 until a LED command sets a mode.
    EXPECT_EQ(vt_.control("led"), "0");
    ASSERT_EQ(sw_of(s().led_control(2)), 0x9000);
    EXPECT_EQ(vt_.control("led"), "2");
}

TEST_F(control, tries_reports_both_counters) {
    EXPECT_EQ(vt_.control("tries"), "user 6 admin 6");
    s().verify_pin(1, 1, "no");
    s().verify_pin(1, 0, "no");
    s().verify_pin(1, 0, "no");
    // Both counters start at 6, and each failure takes one away: one wrong user PIN and two wrong
    // administrator PINs leave 5 and 4.
    EXPECT_EQ(vt_.control("tries"), "user 5 admin 4");
}

TEST_F(control, transcript_records_commands_while_on) {
    EXPECT_EQ(vt_.control("transcript"), "");
    EXPECT_EQ(vt_.control("transcript on"), "ok");
    s().run(pin_info);
    s().run(apdu_short(0x80, 0x50, 0, 0, {}, 8));
    EXPECT_EQ(vt_.control("transcript off"), "ok");
    s().run(pin_info);
    // The transcript lists the hex of each recorded command, one per line with no newline after
    // the last, and is empty before any. Only the two commands sent while it was on appear;
    // 8050000008 is the short-form command built above.
    EXPECT_EQ(vt_.control("transcript"), hex(pin_info) + "\n" + "8050000008");
}

TEST_F(control, bad_control_lines_get_an_error) {
    // Covers missing and extra arguments, a non-number, out-of-range values, an aim at 0, an
    // unplug given a count and a plug that is aimed.
    const char *lines[] = {"",
                           "fly",
                           "drop-replies",
                           "drop-replies x",
                           "delay-ms 99999999",
                           "led 1",
                           "transcript maybe",
                           "plug now",
                           "corrupt 1 2",
                           "at",
                           "at 0 corrupt 1",
                           "at x corrupt 1",
                           "at 1 fly 1",
                           "at 1 unplug 3",
                           "at 1 corrupt",
                           "at 1 corrupt 1 2",
                           "at 1 delay-ms 99999999",
                           "at 1 plug",
                           "clear-faults now"};
    for (const char *l : lines) {
        std::string answer = vt_.control(l);
        // rfind from position 0 can match only at the start, so each answer must begin with
        // "error: ".
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << l << " -> " << answer;
    }
    // A normal answer afterwards shows that no refused line armed anything.
    EXPECT_EQ(hex(s().run(pin_info)), "0606019000");
}

}  // namespace
}  // namespace r5::test
