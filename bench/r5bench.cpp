// r5bench: throughput of the host cryptography, the PIN protection, the
// command encoding, two whole operations through the exported functions
// against r5vtoken on a private bus, discovery of 1, 4 and 16 tokens, and
// the token's link model seen by a raw frame client. Measures only; it
// asserts nothing about time and is not part of the test suite.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "command/commands.h"
#include "command/exchange.h"
#include "command/gm_command.h"
#include "command/pin_protect.h"
#include "crypto/sm4.h"
#include "crypto/tdes.h"
#include "bus_client.h"
#include "vtoken_process.h"

namespace {

// Deterministic test bytes: each is i*7+3 cut to its low eight bits, so index 40 gives 283, stored
// as 27.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

const uint8_t key16[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t key24[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                           13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Times the key schedule alone; DoNotOptimize keeps the expanded context from being dropped as
// unused.
void BM_sm4_setkey(benchmark::State &state) {
    r5::crypto::sm4_context ctx{};
    for (auto _ : state) {
        r5::crypto::sm4_setkey_enc(&ctx, key16);
        benchmark::DoNotOptimize(ctx);
    }
}
BENCHMARK(BM_sm4_setkey);

void BM_sm4_block(benchmark::State &state) {
    r5::crypto::sm4_context ctx{};
    r5::crypto::sm4_setkey_enc(&ctx, key16);
    uint8_t block[16] = {};
    for (auto _ : state) {
        r5::crypto::sm4_encrypt_block(&ctx, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(state.iterations() * 16);
}
BENCHMARK(BM_sm4_block);

void BM_sm4_mac(benchmark::State &state) {
    std::vector<uint8_t> msg = pattern(static_cast<size_t>(state.range(0)));
    uint8_t iv[16] = {};
    uint8_t mac[4];
    for (auto _ : state) {
        // A MAC over the whole message with a zero IV; the Arg values 8, 256 and 4096 set the
        // message length, and SetBytesProcessed reports it per pass.
        r5::crypto::sm4_mac(msg.size(), iv, key16, msg.data(), mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sm4_mac)->Arg(8)->Arg(256)->Arg(4096);

// The protection of a PIN change: the key from the old PIN, the new PIN's block.
void BM_pin_protect(benchmark::State &state) {
    for (auto _ : state) {
        // The PIN copies, the key derivation and the block are all made inside the loop, so every
        // pass pays the full host-side cost of one PIN change.
        r5::pin_copy old_pin = r5::copy_pin("12345678", r5::unblock_pin_max);
        uint8_t key[16];
        r5::pin_key(old_pin, old_pin.length, key);
        r5::pin_copy new_pin = r5::copy_pin("87654321abc", r5::change_pin_new_max);
        r5::secret_bytes block = r5::protected_block(new_pin.bytes, new_pin.length, key);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_pin_protect);

void BM_tdes_ecb(benchmark::State &state) {
    std::vector<uint8_t> in = pattern(static_cast<size_t>(state.range(0)));
    // Output sized by tdes_rounded from the input length, once, outside the timed loop.
    std::vector<uint8_t> out(r5::crypto::tdes_rounded(in.size()));
    for (auto _ : state) {
        size_t out_len = 0;
        r5::crypto::tdes_ecb_encrypt(key24, in.data(), in.size(), out.data(), &out_len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_tdes_ecb)->Arg(64)->Arg(4096);

void BM_tdes_pkcs5_export(benchmark::State &state) {
    std::vector<uint8_t> in = pattern(static_cast<size_t>(state.range(0)));
    // PKCS#5 padding adds 1 to 8 bytes, a full 8-byte block when the input is already a multiple
    // of 8, so 64 bytes in need 72 out; in.size()+8 covers every case.
    std::vector<uint8_t> out(in.size() + 8);
    for (auto _ : state) {
        // len is passed by pointer, so it is set back to the buffer's full size before every call.
        uint32_t len = static_cast<uint32_t>(out.size());
        uint32_t st =
            Quibex3DesECBPkcs5Encrypt(key24, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
        if (st != 0) {
            state.SkipWithError("Quibex3DesECBPkcs5Encrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_tdes_pkcs5_export)->Arg(64)->Arg(4096);

void BM_encode_read_file(benchmark::State &state) {
    std::vector<uint8_t> frame;
    for (auto _ : state) {
        // Builds and encodes the command on each pass, into one frame vector declared outside the
        // loop.
        r5::gm_command cmd =
            r5::cmd_read_file(1, 0, 1024, r5::safe_storage_file, sizeof r5::safe_storage_file - 1);
        bool ok = r5::gm_encode(cmd, frame);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_encode_read_file);

void BM_encode_write_file(benchmark::State &state) {
    std::vector<uint8_t> data = pattern(1024);
    std::vector<uint8_t> frame;
    for (auto _ : state) {
        r5::gm_command cmd = r5::cmd_write_file(1, 0, r5::safe_storage_file, sizeof r5::safe_storage_file - 1,
                                                data.data(), static_cast<uint32_t>(data.size()));
        bool ok = r5::gm_encode(cmd, frame);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_encode_write_file);

// One virtual token on a private bus for the whole run, opened with the
// user PIN through the exported functions.
class bench_token {
public:
    // The environment is set, and the bus directory made, before the token process starts and
    // before QuibexFindDevice runs, pointing the bus directory and the mutex namespace at paths
    // inside this object's temporary directory; an R5VTOKEN already set by the caller is kept.
    bench_token() {
        if (std::getenv("R5VTOKEN") == nullptr)
            ::setenv("R5VTOKEN", R5_BENCH_VTOKEN, 1);
        std::string bus = dir_.file("bus");
        ::mkdir(bus.c_str(), 0700);
        ::setenv("R5_VDEV_DIR", bus.c_str(), 1);
        ::setenv("R5_MUTEX_NAMESPACE", dir_.path().c_str(), 1);
        ::setenv("R5_IOSVR_SOCKET", dir_.file("no-iosvr.sock").c_str(), 1);
        ::unsetenv("R5_PROTECTED_MODE");
        r5::test::vtoken_options opts;
        opts.bus_dir = bus;
        opts.state_file = dir_.file("state");
        opts.control_path = dir_.file("control.sock");
        opts.serial = "R5BENCH1";
        token_ = std::make_unique<r5::test::vtoken_process>(opts);
        uint32_t count = 0;
        // If no token is listed or the PIN open fails, handle_ stays null and every benchmark
        // using the token skips with an error.
        if (QuibexFindDevice(&count) != 0 || count == 0)
            return;
        if (QuibexOpen("R5BENCH1", "12345678", 1, &handle_) != 0)
            handle_ = nullptr;
    }
    ~bench_token() {
        if (handle_ != nullptr)
            QuibexClose(handle_);
    }
    void *handle() const { return handle_; }

private:
    // Declared before token_, so it is constructed first and destroyed last: the token process is
    // gone before its directory is removed.
    r5::test::temp_dir dir_{"r5bench"};
    std::unique_ptr<r5::test::vtoken_process> token_;
    void *handle_ = nullptr;
};

bench_token *the_token() {
    // Made once, on first use; if the token process cannot start, the exception is reported and a
    // null pointer is kept, so later calls return null without retrying.
    static std::unique_ptr<bench_token> token = [] {
        try {
            return std::make_unique<bench_token>();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "r5vtoken did not start: %s\n", e.what());
            return std::unique_ptr<bench_token>();
        }
    }();
    return token.get();
}

void BM_read_user_storage_4k(benchmark::State &state) {
    bench_token *t = the_token();
    if (t == nullptr || t->handle() == nullptr) {
        state.SkipWithError("no open token");
        return;
    }
    std::vector<uint8_t> out(4096);
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(out.size());
        // A read that fails or returns other than 4096 bytes stops the run.
        if (QuibexReadUserStorage(t->handle(), 0, out.data(), &len) != 0 || len != out.size()) {
            state.SkipWithError("QuibexReadUserStorage failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_read_user_storage_4k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_encrypt_3000(benchmark::State &state) {
    bench_token *t = the_token();
    if (t == nullptr || t->handle() == nullptr) {
        state.SkipWithError("no open token");
        return;
    }
    std::vector<uint8_t> in = pattern(3000);
    std::vector<uint8_t> out(3000 + 16);
    for (auto _ : state) {
        // Reset each pass because the call takes the output size by pointer; 3000 bytes is 375
        // whole 8-byte blocks, so PKCS#5 pads to 3008, within the 3016-byte buffer.
        uint32_t len = static_cast<uint32_t>(out.size());
        // Triple DES ECB under the token's key, PKCS#5 padding.
        if (QuibexEncrypt(t->handle(), 1, 1, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len) !=
            0) {
            state.SkipWithError("QuibexEncrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_encrypt_3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// N tokens on a bus of their own, with the link model off.
class token_bus {
public:
    // Starts n token processes on one shared bus directory, each with its own state file, control
    // socket and serial (R5DISC10, R5DISC11 and so on).
    explicit token_bus(int n) {
        if (std::getenv("R5VTOKEN") == nullptr)
            ::setenv("R5VTOKEN", R5_BENCH_VTOKEN, 1);
        bus_ = dir_.file("bus");
        for (int i = 0; i < n; ++i) {
            r5::test::vtoken_options o;
            o.bus_dir = bus_;
            o.state_file = dir_.file("state" + std::to_string(i));
            o.control_path = dir_.file("control" + std::to_string(i) + ".sock");
            o.serial = "R5DISC" + std::to_string(10 + i);
            tokens_.push_back(std::make_unique<r5::test::vtoken_process>(o));
        }
    }
    const std::string &bus() const { return bus_; }

private:
    r5::test::temp_dir dir_{"r5bench"};
    std::string bus_;
    std::vector<std::unique_ptr<r5::test::vtoken_process>> tokens_;
};

// Sleep function that returns at once, put in place of the command layer's pauses when no_pause is
// 1.
void no_pause(uint32_t) {}

// Discovery as a caller sees it: QuibexFindDevice, which lists the
// interfaces, makes a device object for a new path (asking a HID interface
// for its report lengths), and reads each listed token's OEM and device
// information to keep only tokens of this model under their serial number.
// The second argument 1 takes the command layer's pauses out (the wait
// after each command sent to a token whose hardware version is not known
// yet), leaving what the device layer and the bus cost.
void BM_discovery(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    r5::gm_set_sleep_function(state.range(1) != 0 ? no_pause : nullptr);
    // One bus per token count, built on first use and kept for the process, so the two no_pause
    // runs of a size and any repetitions reuse the same token processes.
    static std::map<int, std::unique_ptr<token_bus>> buses;
    std::unique_ptr<token_bus> &b = buses[n];
    try {
        if (!b)
            b = std::make_unique<token_bus>(n);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    ::setenv("R5_VDEV_DIR", b->bus().c_str(), 1);
    ::setenv("R5_MUTEX_NAMESPACE", b->bus().c_str(), 1);
    for (auto _ : state) {
        uint32_t count = 0;
        if (QuibexFindDevice(&count) != 0 || count != static_cast<uint32_t>(n)) {
            state.SkipWithError("QuibexFindDevice did not list every token");
            break;
        }
    }
    // Puts the null sleep function back, the setting the runs with no_pause 0 use, so later
    // benchmarks keep the command layer's pauses.
    r5::gm_set_sleep_function(nullptr);
    // Seconds per token (shown with an SI prefix: "1.5m" is 1.5 ms).
    state.counters["per_token"] =
        benchmark::Counter(static_cast<double>(state.iterations() * n),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Six runs: 1, 4 and 16 tokens, each with and without the pauses.
BENCHMARK(BM_discovery)
    ->ArgsProduct({{1, 4, 16}, {0, 1}})
    ->ArgNames({"tokens", "no_pause"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The link model from the wire: a raw frame client reads the 8 KiB of
// R5_UserStorage from a token whose link takes 1 ms a report (OpenApplication,
// then eight ReadFile commands of 1 KiB: 146 reports in all). The protocol
// limit is the reports moved times the interval; "over_limit_pct" is how far
// the measured time lies beyond it.
class raw_client {
public:
    explicit raw_client(const std::string &socket) : bus_(socket) {}
    bool connected() const { return bus_.connected(); }
    size_t reports() const { return reports_; }

    // One command in a HID frame cut into 65-byte reports; returns the reply
    // (data and status word), empty on failure.
    std::vector<uint8_t> transmit(const std::vector<uint8_t> &cmd) {
        // A 23-byte header ahead of the command; bytes 16 and 17 hold the command length plus 3
        // low byte first, bytes 21 and 22 the command length high byte first.
        std::vector<uint8_t> frame(23 + cmd.size(), 0);
        frame[0] = 0xFE;
        frame[1] = 0x01;
        frame[16] = static_cast<uint8_t>((cmd.size() + 3) & 0xFF);
        frame[17] = static_cast<uint8_t>((cmd.size() + 3) >> 8);
        // Sequence numbers run 1 to 255 and wrap to 1, never 0: after 255, 255 % 255 + 1 gives 1.
        frame[19] = seq_ = static_cast<uint8_t>(seq_ % 255 + 1);
        frame[20] = 0x12;
        frame[21] = static_cast<uint8_t>(cmd.size() >> 8);
        frame[22] = static_cast<uint8_t>(cmd.size());
        std::memcpy(frame.data() + 23, cmd.data(), cmd.size());
        // Cut into pieces of up to 63 bytes, each in a 65-byte report whose second byte holds the
        // count, with 0x80 added on the first piece and 0x40 on the last; a ReadFile frame of 23 +
        // 31 = 54 bytes goes in one report with both flags set.
        for (size_t off = 0; off < frame.size(); off += 63) {
            const size_t count = std::min<size_t>(63, frame.size() - off);
            std::vector<uint8_t> report(65, 0);
            report[1] = static_cast<uint8_t>(count | (off == 0 ? 0x80 : 0) |
                                             (off + count == frame.size() ? 0x40 : 0));
            std::memcpy(report.data() + 2, frame.data() + off, count);
            if (!bus_.send(r5::test::msg_out_report(report)))
                return {};
            ++reports_;
        }
        std::vector<uint8_t> reply;
        for (;;) {
            std::vector<uint8_t> m = bus_.receive(5000);
            // Reports are read until one has 0x40 in its third byte, whose low six bits give the
            // count of data bytes from offset 3; anything but a 66-byte message starting 0x81
            // fails the exchange.
            if (m.size() != 66 || m[0] != 0x81)
                return {};
            ++reports_;
            reply.insert(reply.end(), m.begin() + 3, m.begin() + 3 + (m[2] & 0x3F));
            if (m[2] & 0x40)
                break;
        }
        if (reply.size() < 23)
            return {};
        // The reply length is read from bytes 21 and 22, high byte first, and clamped to the bytes
        // actually received after the header.
        const size_t n = static_cast<size_t>(reply[21]) << 8 | reply[22];
        return std::vector<uint8_t>(reply.data() + 23, reply.data() + 23 + std::min(n, reply.size() - 23));
    }

private:
    r5::test::bus_client bus_;
    uint8_t seq_ = 0;
    size_t reports_ = 0;
};

void BM_link_model_read_8k(benchmark::State &state) {
    constexpr unsigned interval_us = 1000;
    if (std::getenv("R5VTOKEN") == nullptr)
        ::setenv("R5VTOKEN", R5_BENCH_VTOKEN, 1);
    r5::test::temp_dir dir("r5bench");
    std::unique_ptr<r5::test::vtoken_process> token;
    try {
        r5::test::vtoken_options o;
        o.bus_dir = dir.file("bus");
        o.report_interval_us = interval_us;
        o.serial = "R5LINK01";
        token = std::make_unique<r5::test::vtoken_process>(o);
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return;
    }
    const std::string name = "R5_UserStorage";
    std::vector<uint8_t> open_app = {0x80, 0x26, 0,   0,   0,   0,   8, 'Q', 'u',
                                     'i',  'b',  'e', 'x', 'R', '5', 0, 10};
    double limit_s = 0;
    double taken_s = 0;
    size_t reports = 0;
    for (auto _ : state) {
        // A fresh client each pass, connected before the clock starts, so its report count covers
        // just this pass's nine commands.
        raw_client c(token->hid_path());
        const auto start = std::chrono::steady_clock::now();
        bool ok = c.connected() && c.transmit(open_app).size() == 12;
        for (uint16_t off = 0; ok && off < 8192; off += 1024) {
            // Byte 6 is 8 plus the name length, the count of bytes after it up to the end of the
            // name; the offset goes in bytes 9 and 10, high byte first, and 0x04 0x00 is the
            // 1024-byte length.
            std::vector<uint8_t> read = {0x80,
                                         0x38,
                                         0,
                                         0,
                                         0,
                                         0,
                                         static_cast<uint8_t>(8 + name.size()),
                                         0,
                                         1,
                                         static_cast<uint8_t>(off >> 8),
                                         static_cast<uint8_t>(off),
                                         0x04,
                                         0x00,
                                         0,
                                         static_cast<uint8_t>(name.size())};
            read.insert(read.end(), name.begin(), name.end());
            read.insert(read.end(), {0x04, 0x00});
            // 1024 data bytes plus the two-byte status word; with its 23-byte header the 1049-byte
            // reply fills 17 reports, so each read moves 18, and the pass 146 with the open.
            ok = c.transmit(read).size() == 1026;
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError("the token did not answer the reads");
            break;
        }
        taken_s += took.count();
        // reports keeps only the last pass's count, while limit_s and taken_s both sum over
        // passes, so their ratio is an average.
        reports = c.reports();
        // 146 reports at 1000 µs each give 0.146 s of protocol limit per pass.
        limit_s += static_cast<double>(c.reports()) * interval_us / 1e6;
    }
    state.counters["reports"] = static_cast<double>(reports);
    if (limit_s > 0)
        state.counters["over_limit_pct"] = (taken_s / limit_s - 1.0) * 100.0;
}
// Ten fixed passes, since each one takes over a tenth of a second of link time.
BENCHMARK(BM_link_model_read_8k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
