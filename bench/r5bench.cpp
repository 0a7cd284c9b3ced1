// r5bench: throughput of the host cryptography, the PIN protection, the
// command encoding and two whole operations through the exported functions
// against r5vtoken on a private bus. Measures only; it asserts nothing
// about time and is not part of the test suite.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/quibex_api.h"
#include "command/commands.h"
#include "command/gm_command.h"
#include "command/pin_protect.h"
#include "crypto/sm4.h"
#include "crypto/tdes.h"
#include "vtoken_process.h"

namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

const uint8_t key16[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
const uint8_t key24[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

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
        r5::crypto::sm4_mac(msg.size(), iv, key16, msg.data(), mac);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_sm4_mac)->Arg(8)->Arg(256)->Arg(4096);

// The protection of a PIN change: the key from the old PIN, the new PIN's block.
void BM_pin_protect(benchmark::State &state) {
    for (auto _ : state) {
        r5::pin_copy old_pin = r5::copy_pin("12345678", r5::unblock_pin_max);
        uint8_t key[16];
        r5::pin_key(old_pin, old_pin.length, key);
        r5::pin_copy new_pin = r5::copy_pin("87654321abc", r5::change_pin_new_max);
        std::vector<uint8_t> block = r5::protected_block(new_pin.bytes, new_pin.length, key);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_pin_protect);

void BM_tdes_ecb(benchmark::State &state) {
    std::vector<uint8_t> in = pattern(static_cast<size_t>(state.range(0)));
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
    std::vector<uint8_t> out(in.size() + 8);
    for (auto _ : state) {
        uint32_t len = static_cast<uint32_t>(out.size());
        uint32_t st = Quibex3DesECBPkcs5Encrypt(key24, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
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
        r5::gm_command cmd = r5::cmd_read_file(1, 0, 1024, r5::safe_storage_file, sizeof r5::safe_storage_file - 1);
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
    r5::test::temp_dir dir_{"r5bench"};
    std::unique_ptr<r5::test::vtoken_process> token_;
    void *handle_ = nullptr;
};

bench_token *the_token() {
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
        uint32_t len = static_cast<uint32_t>(out.size());
        // Triple DES ECB under the token's key, PKCS#5 padding.
        if (QuibexEncrypt(t->handle(), 1, 1, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len) != 0) {
            state.SkipWithError("QuibexEncrypt failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 3000);
}
BENCHMARK(BM_encrypt_3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
