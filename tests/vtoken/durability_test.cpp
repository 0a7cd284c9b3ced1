// Durable state: a success the host has seen survives SIGKILL; a state file
// that is not the token's own is refused and left untouched; the
// personalisation options shape a new token.
#include "token_fixture.h"

#include <fstream>
#include <sstream>

namespace r5::test {
namespace {

// Binary mode keeps every byte, NULs and line ends included, so the comparisons see the file
// exactly as it is on disk.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncating lets shorter content, down to the empty case, fully replace what an earlier case
// wrote.
void write_all(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using durability = token_fixture;

// Writes user storage, spends one administrator try and sets the LED, each acknowledged, then
// kills the token with no chance to save on exit. All three must be there after the restart, so
// each change had been saved by the time its reply came.
TEST_F(durability, acknowledged_writes_and_tries_survive_sigkill) {
    uint16_t app = s().open_product_app();
    ASSERT_EQ(sw_of(s().verify_pin(app, 1, "12345678")), 0x9000);
    bytes data = to_bytes("written just before the crash");
    ASSERT_EQ(sw_of(s().write_file(app, "R5_UserStorage", 100, data)), 0x9000);
    ASSERT_EQ(sw_of(s().verify_pin(app, 0, "wrong")), 0x63C5);
    ASSERT_EQ(sw_of(s().led_control(2)), 0x9000);
    vt_.kill9();
    vt_.start();
    reconnect();
    EXPECT_EQ(data_of(s().read_file(app, "R5_UserStorage", 100, static_cast<uint16_t>(data.size()))), data);
    EXPECT_EQ(vt_.control("tries"), "user 6 admin 5");
    EXPECT_EQ(vt_.control("led"), "2");
    // Each save replaced the file by renaming a complete new one over it.
    EXPECT_FALSE(std::ifstream(vt_.state_file() + ".new").good());
    // The state file must begin with its own header line; rfind at position 0 checks it as a
    // prefix.
    EXPECT_EQ(read_all(vt_.state_file()).rfind("r5vtoken-state 1\n", 0), 0u);
}

TEST(state_file, a_file_not_its_own_is_refused_and_left_untouched) {
    temp_dir dir;
    const std::string state = dir.file("state");
    // Plain text, an empty file and binary bytes. The third uses the length form of the string
    // constructor, because the literal starts with a NUL and would otherwise give an empty string;
    // its 10 bytes are three control bytes and the seven letters of garbage.
    const std::string cases[] = {
        "just some text the user keeps here\n",
        "",
        std::string("\x00\x01\x02garbage", 10),
    };
    for (const auto &content : cases) {
        write_all(state, content);
        run_result r = run_vtoken({"--state", state, "--bus", dir.file("bus")});
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_NE(r.output.find("not a state file"), std::string::npos) << r.output;
        // Each start must fail with exit 2 and leave the file byte for byte as it was.
        EXPECT_EQ(read_all(state), content);
    }
}

TEST(state_file, an_altered_state_file_is_refused) {
    temp_dir dir;
    vtoken_options o;
    o.bus_dir = dir.file("bus");
    o.state_file = dir.file("state");
    o.control_path = dir.file("ctl");
    { vtoken_process vt(o); }
    std::string text = read_all(o.state_file);
    size_t at = text.find("user-pin ");
    ASSERT_NE(at, std::string::npos);
    // A 3 becomes 4 and anything else becomes 3, so the character after "user-pin " always
    // changes.
    text[at + 9] = text[at + 9] == '3' ? '4' : '3';  // someone edits the PIN
    write_all(o.state_file, text);
    run_result r = run_vtoken({"--state", o.state_file, "--bus", o.bus_dir});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(read_all(o.state_file), text);
}

TEST(state_file, another_tokens_state_is_refused) {
    temp_dir dir;
    vtoken_options o;
    o.bus_dir = dir.file("bus");
    o.state_file = dir.file("state");
    o.control_path = dir.file("ctl");
    o.serial = "TOKENA";
    { vtoken_process vt(o); }
    std::string before = read_all(o.state_file);
    // A state file made under serial TOKENA is refused by a token started as TOKENB, and the
    // message names the serial the file belongs to.
    run_result r = run_vtoken({"--state", o.state_file, "--bus", o.bus_dir, "--serial", "TOKENB"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("TOKENA"), std::string::npos) << r.output;
    EXPECT_EQ(read_all(o.state_file), before);
}

TEST(state_file, bad_command_lines_are_refused) {
    temp_dir dir;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--state"},
        {"--state", dir.file("s"), "--interfaces", "hid,hid-whole"},
        {"--state", dir.file("s"), "--interfaces", "usb"},
        {"--state", dir.file("s"), "--max-retries", "16"},
        {"--state", dir.file("s"), "--serial", "../escape"},
        {"--state", dir.file("s"), "--main-key", "0011"},
        {"--state", dir.file("s"), "--safe-size", "100"},
        {"--state", dir.file("s"), "--label", std::string(32, 'x')},
        {"--state", dir.file("s"), "--bogus", "1"},
    };
    // Each line must end with exit 2 and a usage message. The 32-character label matches the
    // length SetLabelTooLong refuses, and the short --main-key is refused where the 64-character
    // key in options_shape_a_new_token is accepted.
    for (const auto &args : cases) {
        run_result r = run_vtoken(args);
        EXPECT_EQ(r.exit_code, 2) << r.output;
        EXPECT_NE(r.output.find("usage"), std::string::npos);
    }
}

// Each option shows up in an answer: three retries turn the PIN information from 060601 into
// 030301, a user size of 100 gives 00000064 where the default is 00002000, app-extended 255
// appears as ff, and with one key slot the second session key is refused with 0x6A84.
TEST(personalisation, options_shape_a_new_token) {
    vtoken_options o;
    o.serial = "Custom-42";
    o.extra_args = {"--user-pin",    "1111",  "--admin-pin",    "2222",
                    "--max-retries", "3",     "--label",        "Mine",
                    "--oem-info",    "other", "--user-size",    "100",
                    "--key-slots",   "1",     "--main-key",     std::string(64, 'a'),
                    "--seed",        "0102",  "--app-extended", "255"};
    vtoken_process vt(o);
    // The serial appears lower-cased after '#' in the socket path.
    EXPECT_NE(vt.hid_path().find("#custom-42"), std::string::npos);
    wire_client w(vt.hid_path(), wire_kind::hid);
    token_session s(w);
    uint16_t app = s.open_product_app();
    EXPECT_EQ(hex(data_of(s.get_pin_info(app, 1))), "030301");
    EXPECT_EQ(sw_of(s.verify_pin(app, 1, "1111")), 0x9000);
    EXPECT_EQ(sw_of(s.verify_pin(app, 0, "2222")), 0x9000);
    EXPECT_EQ(hex(data_of(s.run(apdu_ext(0xC0, 0x0A, 0, 0x80, {}, 128)))), hex(to_bytes("other")));
    EXPECT_EQ(hex(data_of(s.get_file_info(app, "R5_UserStorage"))), "00000064000000ff00000010");
    EXPECT_EQ(hex(data_of(s.run(apdu_ext(0xC0, 0x60, 0, 0, {0x00, 0x01}, -1)))), "00000000ff000000");
    bytes info = data_of(s.get_dev_info());
    ASSERT_EQ(info.size(), 226u);
    // The device information keeps the serial as given: "Custom-42" fills the 9 bytes from 164.
    EXPECT_EQ(std::string(info.begin() + 164, info.begin() + 173), "Custom-42");
    uint16_t c = s.open_session_container(app);
    ASSERT_EQ(sw_of(s.set_session_key_from_file(app, c, 0x80000241)), 0x9000);
    EXPECT_EQ(sw_of(s.set_session_key_from_file(app, c, 0x80000241)), 0x6A84);
    // The seed file takes the size of the seed given.
    EXPECT_EQ(hex(data_of(s.get_file_info(app, "R5_Seed"))), "000000020000000000000001");
}

TEST(personalisation, versions_and_raw_oem_information) {
    vtoken_options o;
    o.extra_args = {"--oem-info-hex", "ffff00", "--hardware-version", "1.9", "--firmware-version", "3.12"};
    vtoken_process vt(o);
    wire_client w(vt.hid_path(), wire_kind::hid);
    token_session s(w);
    EXPECT_EQ(hex(s.run(apdu_ext(0xC0, 0x0A, 0, 0x80, {}, 128))), "ffff009000");
    bytes info = data_of(s.get_dev_info());
    ASSERT_EQ(info.size(), 226u);
    // Versions are stored as one byte each for major and minor, so 1.9 and 3.12 read 01 09 03 0c,
    // and the zero byte in the raw OEM information comes back intact.
    EXPECT_EQ(hex(bytes(info.begin() + 196, info.begin() + 200)), "0109030c");
    // The refused versions lack a dot, exceed a byte, are not a number or are empty; each is tried
    // in a directory of its own.
    for (const char *bad : {"1", "1.256", "x.1", ""}) {
        temp_dir dir;
        run_result r = run_vtoken({"--state", dir.file("s"), "--firmware-version", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
    }
}

TEST(personalisation, existing_state_wins_over_options) {
    temp_dir dir;
    vtoken_options o;
    o.bus_dir = dir.file("bus");
    o.state_file = dir.file("state");
    o.control_path = dir.file("ctl");
    { vtoken_process vt(o); }
    // The first start created the state with the default user PIN. This --user-pin 9999 is then
    // ignored, because that state already exists, so 12345678 still verifies.
    o.extra_args = {"--user-pin", "9999"};
    vtoken_process vt(o);
    wire_client w(vt.hid_path(), wire_kind::hid);
    token_session s(w);
    EXPECT_EQ(sw_of(s.verify_pin(1, 1, "12345678")), 0x9000);
}

}  // namespace
}  // namespace r5::test
