// Diagnostics: a failure writes a line naming the layer and the reason, and
// the level-2 dumps of the transport never show a PIN, a PIN block, a MAC
// or a key.
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "command/exchange.h"
#include "command/frame_mask.h"
#include "command_fixture.h"
#include "device/device_base.h"
#include "platform/log.h"

namespace r5::test {
namespace {

class Diagnostics : public command_test {
protected:
    void SetUp() override {
        command_test::SetUp();
        logging::set_level(2);
        logging::set_sink([this](const std::string &line) {
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        logging::set_sink({});
        logging::set_level(0);
        command_test::TearDown();
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }
    bool any_line_has(const std::vector<std::string> &parts) {
        for (const std::string &line : lines()) {
            bool all = true;
            for (const std::string &p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }
    // The bytes of every dump line in order, as one hex text ("**" kept), so
    // that a secret split over two dump lines is still found.
    std::string dumped_hex() {
        std::string out;
        for (const std::string &line : lines()) {
            const size_t at = line.find(": ", line.find("  0"));
            if (line.find("  0") == std::string::npos || at == std::string::npos)
                continue;
            for (size_t i = at + 1; i < line.size(); ++i) {
                if (line[i] != ' ')
                    out.push_back(line[i]);
            }
        }
        return out;
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string hex(const bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t c : b) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    }
    return out;
}

std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(Diagnostics, DroppedReplyNamesTheTransportAndTheExchange) {
    script_token &token = add_token();
    device_handle *dev = open_device();
    set_device_timeouts(50);
    token.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x50)  // GenRandom
            return reply{{}, true};
        return std::nullopt;
    });
    uint8_t out[8] = {};
    EXPECT_NE(0u, gm_gen_random(dev, out, sizeof out));
    // The device layer: its path and why no reply came.
    EXPECT_TRUE(any_line_has({"receive", token.path(), "no reply"}));
    // The exchange: the command, the device, the result, the status word
    // and its text from the table.
    EXPECT_TRUE(
        any_line_has({"GenRandom", token.path(), exchange_result_text(exchange_result::transport_failed),
                      "8004", status_word_text(sw_receive_failed)}));
    // The command that went out was dumped at the transport.
    EXPECT_TRUE(any_line_has({"send", std::string(device_trace_command) + " ("}));
}

TEST_F(Diagnostics, TokenStatusWordIsNamedWithItsText) {
    script_token &token = add_token();
    device_handle *dev = open_device();
    token.set_handler([](const apdu &a) -> std::optional<reply> {
        if (a.ins == 0x50)
            return sw_reply(0x6A88);
        return std::nullopt;
    });
    uint8_t out[8] = {};
    EXPECT_EQ(0x0A00002Eu, gm_gen_random(dev, out, sizeof out));
    EXPECT_TRUE(any_line_has({"GenRandom", token.path(), "6A88", status_word_text(0x6A88)}));
}

TEST_F(Diagnostics, NoLineShowsAPinABlockAMacOrAKey) {
    script_token &token = add_token();
    device_handle *dev = open_device();
    application_handle *app = open_app(dev);
    ASSERT_NE(app, nullptr);
    const std::string pin = "13572468", new_pin = "24681357";
    uint32_t retries = 0;
    ASSERT_EQ(0u, gm_verify_pin(app, 1, pin.c_str(), &retries));
    ASSERT_EQ(0u, gm_change_pin(app, 1, pin.c_str(), new_pin.c_str(), &retries));
    uint8_t key[24];
    for (size_t i = 0; i < sizeof key; ++i)
        key[i] = static_cast<uint8_t>(0x3C + 7 * i);
    gm_sc_key *session = nullptr;
    ASSERT_EQ(0u, gm_import_session_key(dev, key, &session));
    BlockCipherParam param{};
    ASSERT_EQ(0u, gm_encrypt_init(session, param));
    uint8_t plain[16] = {1, 2, 3}, sealed[32] = {};
    uint32_t size = sizeof sealed;
    ASSERT_EQ(0u, gm_encrypt(session, plain, sizeof plain, sealed, &size));

    // The secrets as they went to the token.
    std::vector<std::pair<std::string, bytes>> secrets = {
        {"PIN", text(pin)}, {"new PIN", text(new_pin)}, {"key", bytes(key, key + sizeof key)}};
    for (const apdu &a : token.commands()) {
        if (a.ins == 0x18 || a.ins == 0x16)  // VerifyPin, ChangePin: block (and MAC) after the app ID
            secrets.push_back({"block of " + std::to_string(a.ins), bytes(a.data.begin() + 2, a.data.end())});
        if (a.ins == 0x16)
            secrets.push_back({"MAC", bytes(a.data.end() - 4, a.data.end())});
    }
    ASSERT_GE(secrets.size(), 7u) << "the PIN commands were not seen";

    const std::string dumps = dumped_hex();
    std::string all;
    for (const std::string &line : lines())
        all += line + "\n";
    for (const auto &s : secrets) {
        const std::string h = hex(s.second);
        EXPECT_EQ(std::string::npos, dumps.find(h)) << s.first << " in a dump";
        EXPECT_EQ(std::string::npos, all.find(h)) << s.first;
        EXPECT_EQ(std::string::npos, all.find(upper(h))) << s.first;
        EXPECT_EQ(std::string::npos, all.find(std::string(s.second.begin(), s.second.end())))
            << s.first << " as text";
    }
    // The dumps were made, with the secret bytes masked and the headers shown.
    EXPECT_NE(std::string::npos, dumps.find("801800")) << "VerifyPin was not dumped";
    EXPECT_NE(std::string::npos, dumps.find("841600")) << "ChangePin was not dumped";
    EXPECT_NE(std::string::npos, dumps.find("c01200")) << "SetSessionKey was not dumped";
    EXPECT_NE(std::string::npos, dumps.find("****"));
}

// The mask by command: which bytes of each command are hidden.
TEST(FrameMask, SecretBytesByCommand) {
    struct row {
        const char *what;
        bytes apdu;
        std::vector<std::pair<size_t, size_t>> ranges;  // offset, length
    };
    // Extended case 3 header: CLA INS P1 P2 00 Lc(2), then the data field.
    auto ext = [](uint8_t cla, uint8_t ins, const bytes &data) {
        bytes a = {
            cla, ins, 0, 0, 0, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
        a.insert(a.end(), data.begin(), data.end());
        return a;
    };
    bytes key_write = {0, 1, 0, 0, 0, 6, 'R', '5', '_', 'K', 'E', 'Y', 0, 4, 9, 9, 9, 9};
    bytes user_write = {0, 1, 0, 0, 0, 6, 'R', '5', '_', 'U', 'S', 'R', 0, 4, 9, 9, 9, 9};
    const row rows[] = {
        {"VerifyPin", ext(0x80, 0x18, bytes(18, 7)), {{9, 16}}},
        {"ChangePin", ext(0x84, 0x16, bytes(38, 7)), {{9, 36}}},
        {"UnblockPin", ext(0x84, 0x1A, bytes(22, 7)), {{9, 20}}},
        {"SetSessionKey", ext(0xC0, 0x12, bytes(40, 7)), {{15, 32}}},
        {"WriteFile of a key file", ext(0x80, 0x3A, key_write), {{21, 4}}},
        {"WriteFile of another file", ext(0x80, 0x3A, user_write), {}},
        {"GetPinInfo", ext(0x80, 0x14, bytes(2, 1)), {}},
        {"VerifyPin, Lc past the end", {0x80, 0x18, 0, 0, 0, 0x10, 0x00, 1, 2, 3}, {{4, 6}}},
        {"VerifyPin, header only", {0x80, 0x18, 0, 0}, {}},
    };
    for (const row &r : rows) {
        std::vector<logging::byte_range> got;
        command_secret_ranges(r.apdu.data(), r.apdu.size(), got);
        ASSERT_EQ(r.ranges.size(), got.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(r.ranges[i].first, got[i].offset) << r.what;
            EXPECT_EQ(r.ranges[i].second, got[i].length) << r.what;
        }
    }
}

}  // namespace
}  // namespace r5::test
