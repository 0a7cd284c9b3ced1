// The whole stack against r5vtoken on a private bus: PINs, files, keys,
// digests and ciphers, with results checked against OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <atomic>
#include <memory>

#include <thread>

#include "command/exchange.h"
#include "command/handles.h"
#include "command_fixture.h"
#include "vtoken_process.h"
#include "device/device_manager.h"

namespace r5::test {
namespace {

// Runs the command layer end to end against a spawned r5vtoken process on a private bus, checking
// results against OpenSSL or against what the token reports on its control channel. Each test
// calls start() to launch the token with an interface list and open device R5VT0001 and its
// application; TearDown then destroys the token before the fixture's own teardown. openssl_cipher
// and counting build the reference ciphertexts and the deterministic inputs. The tests cover PIN
// retry and lock counting, plain and enciphered file I/O, seeded digests, key-slot eviction,
// purging a lost device, retried link faults and two threads sharing one handle.
bytes openssl_cipher(const EVP_CIPHER *cipher, bool encrypt, bool pad, const bytes &key, const bytes &iv,
                     const bytes &in) {
    // The 32 spare bytes cover the padding block that EVP_CipherFinal_ex may add, since no cipher
    // used here has a block larger than 16 bytes.
    bytes out(in.size() + 32);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // An empty iv selects nullptr, which is how the ECB rows are run, because their EVP IV length
    // is 0.
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    // The result is trimmed to the bytes both calls reported. For example, 3000 bytes under padded
    // 3DES ECB come back as 3008.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

// Fills n bytes with start, start+1, … wrapping modulo 256, so counting(3, 0xFE) gives FE FF 00.
// Tests use it for input that is easy to reproduce.
bytes counting(size_t n, uint8_t start = 0) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i);
    return b;
}

class VtokenStack : public command_test {
protected:
    // Each test calls this once before using dev_ or app_. The ASSERTs return from start() only,
    // so a test that continues after a failed open is left with a null handle.
    void start(const std::string &interfaces = "hid") {
        vtoken_options opts;
        opts.bus_dir = use_bus();
        opts.interfaces = interfaces;
        token_ = std::make_unique<vtoken_process>(opts);
        // The serial looked up here must match the one the vtoken reports, which DeviceCommands
        // checks through gm_get_dev_info.
        dev_ = open_device("R5VT0001");
        ASSERT_NE(nullptr, dev_);
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
    }

    void TearDown() override {
        token_.reset();  // first, so that the fixture's refresh forgets its device
        command_test::TearDown();
    }

    // PIN type 1 with "12345678" is the user PIN the token starts with. The administrator PIN used
    // for unblocking is "87654321".
    void verify_user() { ASSERT_EQ(0u, gm_verify_pin(app_, 1, "12345678", nullptr)); }

    std::unique_ptr<vtoken_process> token_;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
};

TEST_F(VtokenStack, DeviceCommands) {
    start();
    // MaxBufferSize is expected to be 1056 − 32 = 1024, the same as the chunk size checked just
    // above.
    EXPECT_EQ(1024u, gm_command_chunk_size(dev_));
    DeviceInfo info{};
    ASSERT_EQ(0u, gm_get_dev_info(dev_, &info));
    EXPECT_STREQ("R5VT0001", info.SerialNumber);
    const uint32_t buffer = info.MaxBufferSize;
    EXPECT_EQ(1056u - 32, buffer);
    ASSERT_EQ(0u, gm_led_control(dev_, 5));
    // The control channel reads back the token's LED state, so the check confirms that the command
    // reached the token.
    EXPECT_EQ("5", token_->control("led"));
    ASSERT_EQ(0u, gm_set_label(dev_, "Relabelled"));
    ASSERT_EQ(0u, gm_get_dev_info(dev_, &info));
    EXPECT_STREQ("Relabelled", info.Label);
    // The request is longer than the 1024-byte chunk size. The check only rules out an all-zero
    // reply.
    bytes random(2500, 0);
    ASSERT_EQ(0u, gm_gen_random(dev_, random.data(), 2500));
    EXPECT_NE(bytes(2500, 0), random);
    uint32_t max = 0, remaining = 0;
    ASSERT_EQ(0u, gm_get_pin_info(app_, 1, &max, &remaining, nullptr));
    // A fresh token reports 6 tries for the user PIN with none used. VerifyChangeAndUnblock relies
    // on this count.
    EXPECT_EQ(6u, max);
    EXPECT_EQ(6u, remaining);
}

TEST_F(VtokenStack, VerifyChangeAndUnblock) {
    start();
    // Seeded with 99 so that the test can see the call really wrote the retry count.
    uint32_t retries = 99;
    EXPECT_EQ(0x0A000024u, gm_verify_pin(app_, 1, "wrong", &retries));
    // One wrong try drops the count from 6 to 5.
    EXPECT_EQ(5u, retries);
    verify_user();
    ASSERT_EQ(0u, gm_change_pin(app_, 1, "12345678", "a-much-longer-new-user-pin", &retries));
    // After the change the old PIN is rejected with the same status as any wrong PIN.
    EXPECT_EQ(0x0A000024u, gm_verify_pin(app_, 1, "12345678", &retries));
    ASSERT_EQ(0u, gm_verify_pin(app_, 1, "a-much-longer-new-user-pin", nullptr));

    // Lock the user PIN, then unblock it with the administrator PIN.
    status_t st = 0;
    // Six wrong tries are enough to exhaust the six retries whatever count was left, so the last
    // status is the locked one rather than the wrong-PIN one.
    for (int i = 0; i < 6; ++i)
        st = gm_verify_pin(app_, 1, "wrong", &retries);
    EXPECT_EQ(0x0A000025u, st);
    // Once locked, even the correct PIN is refused with the locked status.
    EXPECT_EQ(0x0A000025u, gm_verify_pin(app_, 1, "a-much-longer-new-user-pin", &retries));
    // A wrong administrator PIN gets the same status as a wrong user PIN and leaves the user PIN
    // locked.
    EXPECT_EQ(0x0A000024u, gm_unblock_pin(app_, "not-admin", "unblocked", &retries));
    // Unblocking also sets the new user PIN, which the next line verifies.
    ASSERT_EQ(0u, gm_unblock_pin(app_, "87654321", "unblocked", &retries));
    EXPECT_EQ(0u, gm_verify_pin(app_, 1, "unblocked", nullptr));
}

// Checks a 20-character PIN both as the new PIN and as the old one given back to gm_change_pin.
TEST_F(VtokenStack, LongPinsRoundTrip) {
    start();
    const std::string twenty = "twenty-characters-pn";
    ASSERT_EQ(20u, twenty.size());
    ASSERT_EQ(0u, gm_change_pin(app_, 1, "12345678", twenty.c_str(), nullptr));
    ASSERT_EQ(0u, gm_verify_pin(app_, 1, twenty.c_str(), nullptr));
    ASSERT_EQ(0u, gm_change_pin(app_, 1, twenty.c_str(), "12345678", nullptr));
    ASSERT_EQ(0u, gm_verify_pin(app_, 1, "12345678", nullptr));
}

TEST_F(VtokenStack, PlainFiles) {
    start();
    verify_user();
    FileAttribute attr{};
    ASSERT_EQ(0u, gm_get_file_info(app_, "R5_UserStorage", &attr));
    // The 8192-byte size bounds the offsets used here and in ThreadsAreSerialised.
    EXPECT_EQ(8192u, attr.FileSize);
    const bytes data = counting(2500, 7);
    // Writes bytes 100..2599 of the file. Reading the same range back must return them unchanged.
    ASSERT_EQ(0u, gm_write_file(app_, "R5_UserStorage", 100, data.data(), 2500));
    bytes back(2500, 0);
    uint32_t size = 2500;
    ASSERT_EQ(0u, gm_read_file(app_, "R5_UserStorage", 100, 2500, back.data(), &size));
    EXPECT_EQ(2500u, size);
    EXPECT_EQ(data, back);
    // Either of the two statuses is accepted for a missing file. When the first comparison fails,
    // gm_get_file_info is called a second time.
    EXPECT_EQ(0x0A000031u == gm_get_file_info(app_, "NoSuchFile", &attr) ||
                  0x0A00002Eu == gm_get_file_info(app_, "NoSuchFile", &attr),
              true);
}

TEST_F(VtokenStack, EncipheredStorage) {
    start();
    verify_user();
    gm_sc_key *key = nullptr;
    // Key api 1 pairs with 3DES ECB in the cipher table below. The key comes from the token's own
    // storage, not from test bytes.
    ASSERT_EQ(0u, gm_import_session_key_from_file(app_, 1, &key));
    const bytes data = counting(1500, 3);
    // Offset 16 and 1500 bytes. The read must undo whatever enciphering the write applied,
    // returning the plain data.
    ASSERT_EQ(0u, gm_crypt_write_file(key, 16, data.data(), 1500));
    bytes back(1500, 0);
    uint32_t size = 1500;
    ASSERT_EQ(0u, gm_crypt_read_file(key, 16, 1500, back.data(), &size));
    EXPECT_EQ(1500u, size);
    EXPECT_EQ(data, back);
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
}

TEST_F(VtokenStack, DigestWithSeed) {
    start();
    verify_user();
    gm_sc_digest *digest = nullptr;
    // The digest is bound to the device, not the application, and app_ is only passed in later, to
    // gm_digest_file_update.
    ASSERT_EQ(0u, gm_digest_init_after_info(dev_, &digest));
    const bytes data = counting(3000, 1);
    ASSERT_EQ(0u, gm_digest_update(digest, data.data(), 3000));
    ASSERT_EQ(0u, gm_digest_file_update(digest, app_));
    uint8_t out[20];
    uint32_t size = 20;
    ASSERT_EQ(0u, gm_digest_final(digest, out, &size));
    EXPECT_EQ(20u, size);
    // The expected digest is SHA-1 over the 3000 data bytes followed by the 32 bytes 0x20..0x3F,
    // which the test expects gm_digest_file_update to add after the data.
    bytes all = data;
    const bytes seed = counting(32, 0x20);
    all.insert(all.end(), seed.begin(), seed.end());
    uint8_t expected[20];
    SHA1(all.data(), all.size(), expected);
    EXPECT_EQ(bytes(expected, expected + 20), bytes(out, out + 20));
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(digest)));
}

TEST_F(VtokenStack, CiphersUnderTheMainKey) {
    start();
    // The main key is 00..1F. Each row takes its first key_len bytes, so AES-128 and SM4 use
    // 00..0F and 3DES uses 00..17.
    const bytes main_key = counting(32, 0);
    struct row {
        uint32_t api;
        const EVP_CIPHER *cipher;
        size_t key_len;
        uint32_t padding;
        size_t length;
    };
    // Unpadded rows use lengths that are whole blocks (2048 for DES, 4096 for AES). Padded rows
    // such as 1001 with 3DES CBC grow to 1008, and 5 with AES-256 grow to 16.
    const row rows[] = {
        {1, EVP_des_ede3_ecb(), 24, 1, 3000},     {1, EVP_des_ede3_ecb(), 24, 0, 2048},
        {2, EVP_des_ede3_cbc(), 24, 1, 1001},     {0x4001, EVP_aes_128_ecb(), 16, 1, 16},
        {0x4002, EVP_aes_128_cbc(), 16, 0, 4096}, {0x10001, EVP_aes_256_ecb(), 32, 1, 5},
        {0x401, EVP_sm4_ecb(), 16, 1, 2500},
    };
    for (const row &r : rows) {
        // Tags each failure with the row's api in hex, its padding and its length, because all
        // rows share one test.
        SCOPED_TRACE(::testing::Message()
                     << std::hex << r.api << std::dec << " pad " << r.padding << " len " << r.length);
        const bytes plain = counting(r.length, 0x41);
        const bytes key(main_key.begin(), main_key.begin() + static_cast<std::ptrdiff_t>(r.key_len));
        // CBC rows get an all-zero IV of the cipher's length, and ECB rows an empty one.
        const bytes iv = EVP_CIPHER_iv_length(r.cipher) > 0
                             ? bytes(static_cast<size_t>(EVP_CIPHER_iv_length(r.cipher)), 0)
                             : bytes();
        const bytes expected = openssl_cipher(r.cipher, true, r.padding == 1, key, iv, plain);

        gm_sc_key *k = nullptr;
        ASSERT_EQ(0u, gm_import_session_key_from_file(app_, r.api, &k));
        BlockCipherParam p{};
        p.PaddingType = r.padding;
        ASSERT_EQ(0u, gm_encrypt_init(k, p));
        uint32_t size = 0;
        // A null output buffer asks only for the ciphertext length, which must already equal
        // OpenSSL's padded length.
        ASSERT_EQ(0u, gm_encrypt(k, plain.data(), static_cast<uint32_t>(plain.size()), nullptr, &size));
        EXPECT_EQ(expected.size(), size);
        bytes cipher_text(size, 0);
        ASSERT_EQ(
            0u, gm_encrypt(k, plain.data(), static_cast<uint32_t>(plain.size()), cipher_text.data(), &size));
        cipher_text.resize(size);
        EXPECT_EQ(expected, cipher_text);

        ASSERT_EQ(0u, gm_decrypt_init(k, p));
        // The ciphertext length is an upper bound for the plaintext, and size is trimmed to what
        // gm_decrypt reports.
        bytes back(cipher_text.size(), 0);
        size = static_cast<uint32_t>(back.size());
        ASSERT_EQ(0u, gm_decrypt(k, cipher_text.data(), static_cast<uint32_t>(cipher_text.size()),
                                 back.data(), &size));
        back.resize(size);
        EXPECT_EQ(plain, back);
        EXPECT_EQ(0u, gm_close_handle(gm_as_handle(k)));
    }
}

TEST_F(VtokenStack, ImportedKeysAndEviction) {
    start();
    verify_user();
    const bytes key_bytes = counting(24, 0x90);
    std::vector<gm_sc_key *> keys;
    // The token has 8 slots; the ninth import evicts the first key.
    for (int i = 0; i < 9; ++i) {
        gm_sc_key *k = nullptr;
        // All nine imports use the same 24 bytes, so any surviving key must encrypt the same way.
        ASSERT_EQ(0u, gm_import_session_key(dev_, key_bytes.data(), &k)) << i;
        keys.push_back(k);
    }
    // The newest key works: 3DES ECB under the imported bytes.
    BlockCipherParam p{};
    ASSERT_EQ(0u, gm_encrypt_init(keys.back(), p));
    const bytes plain = counting(64, 5);
    bytes out(64, 0);
    uint32_t size = 64;
    ASSERT_EQ(0u, gm_encrypt(keys.back(), plain.data(), 64, out.data(), &size));
    EXPECT_EQ(openssl_cipher(EVP_des_ede3_ecb(), true, false, key_bytes, {}, plain), out);
    // Closing starts at index 1 and leaves the handle of the first, evicted import alone.
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(0u, gm_close_handle(gm_as_handle(keys[i]))) << i;
}

TEST_F(VtokenStack, DiskSectorWrite) {
    start("disk");
    // 4096 bytes, counting from 9.
    const bytes sectors = counting(2 * 2048, 9);
    EXPECT_EQ(0u, gm_write_sectors(dev_, 2, 10, sectors.data()));
    // The status word kept from the raw write is expected to be 0x9000.
    EXPECT_EQ(0x9000u, gm_last_status_word(dev_));
    // Commands still run after a raw write.
    EXPECT_EQ(0u, gm_led_control(dev_, 4));
    EXPECT_EQ("4", token_->control("led"));
}

TEST_F(VtokenStack, LostDiskTokenIsPurged) {
    start("disk");
    // Seeded with 7 so that the written value 0 is seen to come from the call.
    uint32_t kind = 7;
    ASSERT_EQ(0u, gm_get_device_kind(dev_, &kind));
    EXPECT_EQ(0u, kind);
    // A command that succeeds before the unplug shows the link works, so the failure below is due
    // to the unplug alone.
    ASSERT_EQ(0u, gm_led_control(dev_, 1));
    // The raw device pointer is kept because the manager is expected to purge it while dev_ still
    // refers to it.
    device_base *object = dev_->device;
    ASSERT_TRUE(the_device_manager().contains(object));
    ASSERT_EQ("ok", token_->control("unplug"));
    // Cleared after the unplug so that only the pauses taken by the next failing command are
    // checked.
    recorded_pauses().clear();
    EXPECT_EQ(0x0A000023u, gm_led_control(dev_, 2)) << "device removed";
    // The first failure and the later ones leave different status words (0x8003, then 0x8002),
    // which tells a probe that found the token gone from a device already purged.
    EXPECT_EQ(0x8003u, gm_last_status_word(dev_));
    EXPECT_FALSE(the_device_manager().contains(object)) << "probed, found gone and purged";
    for (uint32_t ms : recorded_pauses())
        EXPECT_NE(200u, ms) << "no retry once the token is found gone";
    // The device object is gone from the manager: later commands fail at
    // once, and say why.
    EXPECT_EQ(0x0A000023u, gm_led_control(dev_, 3));
    EXPECT_EQ(0x8002u, gm_last_status_word(dev_));
    EXPECT_EQ(0x0A000023u, gm_get_device_kind(dev_, &kind));
}

TEST_F(VtokenStack, ThreadsAreSerialised) {
    start();
    verify_user();
    // The ranges 0..1499 and 4000..5499 do not overlap within the 8192-byte file, so each worker's
    // read-back must match its own data whatever order the threads run in.
    const bytes a = counting(1500, 1), b = counting(1500, 101);
    std::atomic<int> failures{0};
    auto worker = [&](uint32_t offset, const bytes &data) {
        for (int round = 0; round < 20; ++round) {
            // Failures are counted, not asserted, because gtest assertions are not meant for use
            // from other threads.
            if (gm_write_file(app_, "R5_UserStorage", offset, data.data(), 1500) != 0)
                ++failures;
            bytes back(1500, 0);
            uint32_t size = 1500;
            if (gm_read_file(app_, "R5_UserStorage", offset, 1500, back.data(), &size) != 0 || back != data)
                ++failures;
            uint8_t random[100];
            if (gm_gen_random(dev_, random, sizeof(random)) != 0)
                ++failures;
        }
    };
    // std::cref passes the vectors by reference, and they outlive both threads through the joins.
    std::thread t1(worker, 0, std::cref(a));
    std::thread t2(worker, 4000, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(0, failures.load());
}

TEST_F(VtokenStack, LinkFaultsAreRetried) {
    start();
    // Called before any fault is set, so every row below runs under these timeouts.
    set_device_timeouts(500);
    struct row {
        const char *fault;
        status_t status;
        uint32_t last_word;
        int retry_pauses;
    };
    // The last column is the number of 200 ms pauses the table expects. "corrupt 1" recovers after
    // one pause, "stale-seq 1" needs none, and "corrupt 3" fails after two.
    const row rows[] = {
        {"corrupt 1", 0, 0x9000, 1},   {"overlong 2", 0, 0x9000, 2},         {"drop-replies 1", 0, 0x9000, 1},
        {"stale-seq 1", 0, 0x9000, 0}, {"corrupt 3", 0x0A000001, 0x8004, 2},
    };
    for (const row &r : rows) {
        // Each fault is armed through the control channel just before the LED command that should
        // meet it.
        ASSERT_EQ("ok", token_->control(r.fault)) << r.fault;
        recorded_pauses().clear();
        EXPECT_EQ(r.status, gm_led_control(dev_, 6)) << r.fault;
        EXPECT_EQ(r.last_word, gm_last_status_word(dev_)) << r.fault;
        int pauses = 0;
        for (uint32_t ms : recorded_pauses())
            pauses += ms == 200 ? 1 : 0;
        EXPECT_EQ(r.retry_pauses, pauses) << r.fault;
    }
    EXPECT_EQ(0u, gm_led_control(dev_, 7)) << "the link works again afterwards";
}

// The same round trip over each transport the shared library drives.
class VtokenTransports : public VtokenStack, public ::testing::WithParamInterface<const char *> {};

TEST_P(VtokenTransports, RoundTrip) {
    // The parameter becomes the token's interface list, so the same steps run over "hid",
    // "hid-whole" and "disk".
    start(GetParam());
    verify_user();
    const bytes data = counting(3000, 11);
    ASSERT_EQ(0u, gm_write_file(app_, "R5_UserStorage", 0, data.data(), 3000));
    bytes back(3000, 0);
    uint32_t size = 3000;
    ASSERT_EQ(0u, gm_read_file(app_, "R5_UserStorage", 0, 3000, back.data(), &size));
    EXPECT_EQ(data, back);

    gm_sc_key *key = nullptr;
    // Key api 0x4001 pairs with AES-128 ECB, and below it is expected to act as the main key
    // 00..0F.
    ASSERT_EQ(0u, gm_import_session_key_from_file(app_, 0x4001, &key));
    // Overwrites the plain data written above at offset 0. size is reset before the read because
    // the earlier read changed it.
    ASSERT_EQ(0u, gm_crypt_write_file(key, 0, data.data(), 3000));
    size = 3000;
    ASSERT_EQ(0u, gm_crypt_read_file(key, 0, 3000, back.data(), &size));
    EXPECT_EQ(data, back);
    BlockCipherParam p{};
    p.PaddingType = 1;
    ASSERT_EQ(0u, gm_encrypt_init(key, p));
    // With padding, 3000 bytes grow to 188 AES blocks of 16, or 3008 bytes.
    bytes cipher_text(3008, 0);
    size = 3008;
    ASSERT_EQ(0u, gm_encrypt(key, data.data(), 3000, cipher_text.data(), &size));
    EXPECT_EQ(openssl_cipher(EVP_aes_128_ecb(), true, true, counting(16, 0), {}, data), cipher_text);
    EXPECT_EQ(0u, gm_close_handle(gm_as_handle(key)));
}

// Runs RoundTrip once for each listed interface.
INSTANTIATE_TEST_SUITE_P(Interfaces, VtokenTransports, ::testing::Values("hid", "hid-whole", "disk"));

}  // namespace
}  // namespace r5::test
