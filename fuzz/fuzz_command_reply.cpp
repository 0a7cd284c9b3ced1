// The command layer's reply handling: a scripted token inside the process
// answers chosen commands of the run with replies taken from the input
// (data and status word) and every other command with its default answer.
// It carries whole frames in 1093-byte reports, so no reply waits on the
// plugin host's feature polling. A fixed run of operations parses device
// information, application and PIN information, file information, file
// data, random bytes and digests from those replies.
//
// Input: a run of planned replies, each the number of commands to answer
// by default before it (1), a 16-bit length and the reply bytes (data
// followed by SW1 SW2).
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "command/exchange.h"
#include "command/gm_ops.h"
#include "fuzz_input.h"
#include "script_token.h"

namespace {

using r5::test::bytes;

constexpr char serial[] = "FUZZ0001";

struct planned_reply {
    size_t command;  // index of the command in the run
    bytes body;
};

struct plan_state {
    std::mutex mutex;
    size_t commands = 0;  // commands seen in this run
    std::deque<planned_reply> replies;
};

plan_state &plan() {
    static plan_state p;
    return p;
}

void no_pause(uint32_t) {}

r5::test::script_token &token() {
    static r5::test::script_token *t = [] {
        auto *tok =
            new r5::test::script_token(r5::fuzz::devices(), serial, r5::test::script_token::reports::whole);
        tok->set_recording(false);  // the record would grow without end
        tok->set_handler([](const r5::test::apdu &cmd) -> std::optional<r5::test::reply> {
            std::lock_guard<std::mutex> hold(plan().mutex);
            size_t index = plan().commands++;
            bool planned = !plan().replies.empty() && plan().replies.front().command == index;
            r5::fuzz::trace("command %zu: %02X %02X%s", index, cmd.cla, cmd.ins, planned ? " (planned)" : "");
            if (!planned)
                return std::nullopt;
            r5::test::reply r;
            r.body = std::move(plan().replies.front().body);
            plan().replies.pop_front();
            return r;
        });
        r5::gm_set_sleep_function(no_pause);
        // The first opening in a process also reads the token's OEM
        // information; open once here so that every input sees the same
        // run of commands.
        r5::device_handle *dev = nullptr;
        if (r5::gm_open_device(serial, &dev) == 0 && dev != nullptr)
            r5::gm_close_device(dev);
        return tok;
    }();
    return *t;
}

void run_application(r5::application_handle *app) {
    uint32_t max_retries = 0, remaining = 0, default_pin = 0;
    r5::status_t st = r5::gm_get_pin_info(app, 1, &max_retries, &remaining, &default_pin);
    r5::fuzz::trace("pin info 0x%x: %u of %u", st, remaining, max_retries);
    uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
    uint32_t value = 0;
    r5::gm_get_app_extended_info(app, &b0, &b1, &b2, &b3, &value);
    uint8_t challenge[16];
    r5::gm_get_challenge16(app, challenge);
    uint32_t retries = 0;
    r5::gm_verify_pin(app, 1, "12345678", &retries);
    r5::FileAttribute attr{};
    if (r5::gm_get_file_info(app, "R5_SafeStorage", &attr) == 0)
        R5_FUZZ_CHECK(std::memchr(attr.FileName, 0, sizeof attr.FileName) != nullptr);
    std::vector<uint8_t> data(100);
    uint32_t got = static_cast<uint32_t>(data.size());
    st = r5::gm_read_file(app, "R5_SafeStorage", 0, 100, data.data(), &got);
    r5::fuzz::trace("read file 0x%x: %u bytes", st, got);
    if (st == 0)
        R5_FUZZ_CHECK(got <= data.size());
}

void run_device(r5::device_handle *dev) {
    r5::DeviceInfo info{};
    r5::status_t st = r5::gm_get_dev_info(dev, &info);
    r5::fuzz::trace("dev info 0x%x: serial %.32s", st, info.SerialNumber);
    uint32_t kind = 0;
    r5::gm_get_device_kind(dev, &kind);
    std::vector<uint8_t> random(40);
    r5::gm_gen_random(dev, random.data(), static_cast<uint32_t>(random.size()));

    r5::gm_sc_digest *digest = nullptr;
    if (r5::gm_digest_init(dev, &digest) == 0 && digest != nullptr) {
        const uint8_t msg[] = "abc";
        r5::gm_digest_update(digest, msg, 3);
        std::vector<uint8_t> out(32);
        uint32_t out_len = static_cast<uint32_t>(out.size());
        if (r5::gm_digest_final(digest, out.data(), &out_len) == 0)
            R5_FUZZ_CHECK(out_len <= out.size());
        r5::gm_close_handle(r5::gm_as_handle(digest));
    }

    const uint8_t key_bytes[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    r5::gm_sc_key *key = nullptr;
    if (r5::gm_import_session_key(dev, key_bytes, &key) == 0 && key != nullptr) {
        r5::BlockCipherParam param{};
        param.PaddingType = 1;
        if (r5::gm_encrypt_init(key, param) == 0) {
            const uint8_t plain[20] = {0x41};
            std::vector<uint8_t> out(48);
            uint32_t out_len = static_cast<uint32_t>(out.size());
            if (r5::gm_encrypt(key, plain, sizeof plain, out.data(), &out_len) == 0)
                R5_FUZZ_CHECK(out_len <= out.size());
        }
        r5::gm_close_handle(r5::gm_as_handle(key));
    }

    r5::application_handle *app = nullptr;
    if (r5::gm_open_application(dev, &app) == 0 && app != nullptr) {
        run_application(app);
        r5::gm_close_application(app);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    token();
    r5::fuzz::input in(data, size);
    {
        std::lock_guard<std::mutex> hold(plan().mutex);
        plan().replies.clear();
        plan().commands = 0;
        size_t index = 0;
        for (int i = 0; i < 24 && in.left() > 0; ++i) {
            index += in.u8();
            plan().replies.push_back({index, in.sized()});
            ++index;
        }
    }
    r5::device_handle *dev = nullptr;
    r5::status_t st = r5::gm_open_device(serial, &dev);
    r5::fuzz::trace("open device 0x%x", st);
    if (st == 0 && dev != nullptr) {
        run_device(dev);
        r5::gm_close_device(dev);
    }
    std::lock_guard<std::mutex> hold(plan().mutex);
    plan().replies.clear();
    return 0;
}
