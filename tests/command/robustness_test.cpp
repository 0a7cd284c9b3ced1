// A token that answers every command with bytes of random length and
// content: no operation may crash, write past the buffers it was given, or
// report success with an output the token did not fill properly.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "command_fixture.h"

namespace r5::test {
namespace {

// Number of guard bytes placed after each caller buffer. A stray write is caught only if it lands
// within these 32 bytes past the end.
constexpr size_t guard = 32;
// Every guard byte starts with this value, so a stray write is seen only if it changes a byte away
// from 0xE7.
constexpr uint8_t guard_byte = 0xE7;

// A caller buffer followed by guard bytes.
struct guarded {
    // bytes_ holds the n caller bytes followed by the guard bytes, all set to guard_byte at first.
    // size keeps n so that intact() checks only the tail.
    explicit guarded(size_t n) : bytes_(n + guard, guard_byte), size(n) {}
    uint8_t *data() { return bytes_.data(); }
    // Only indices from size to the end are checked, so writes anywhere inside the caller's n
    // bytes are allowed.
    bool intact() const {
        for (size_t i = size; i < bytes_.size(); ++i)
            if (bytes_[i] != guard_byte)
                return false;
        return true;
    }
    std::vector<uint8_t> bytes_;
    size_t size;
};

class RandomToken : public command_test {
protected:
    // Each step needs the previous one: the token must exist before the device can be opened, and
    // the app must be open before the key import. An ASSERT here ends the test before the body
    // runs.
    void SetUp() override {
        command_test::SetUp();
        tok_ = &add_token();
        dev_ = open_device();
        ASSERT_NE(nullptr, dev_);
        app_ = open_app(dev_);
        ASSERT_NE(nullptr, app_);
        ASSERT_EQ(0u, gm_import_session_key_from_file(app_, 0x401, &key_));
    }

    // Replaces the token's handler for one seed. The engine and mutex are held through shared_ptr
    // so that every copy of the lambda shares one state, and the same seed always gives the same
    // sequence of replies.
    void go_random(uint32_t seed) {
        auto rng = std::make_shared<std::mt19937>(seed);
        auto m = std::make_shared<std::mutex>();
        tok_->set_handler([rng, m](const apdu &) -> std::optional<reply> {
            // The lock keeps the shared engine consistent if the handler is called from more than
            // one thread.
            std::lock_guard<std::mutex> lock(*m);
            std::uniform_int_distribution<int> len_pick(0, 6);
            // Lengths 0 and 1 are too short to hold a status word. The longer lengths give replies
            // with data of several sizes.
            static const size_t lens[] = {0, 1, 2, 3, 17, 300, 1060};
            const size_t n = lens[len_pick(*rng)];
            reply r;
            r.body.resize(n);
            for (uint8_t &b : r.body)
                b = static_cast<uint8_t>((*rng)());
            // For replies of at least two bytes, the low bit of the next draw decides whether to
            // force a trailing 90 00. The layer then sees success with random data in front.
            if (n >= 2 && ((*rng)() & 1)) {
                r.body[n - 2] = 0x90;
                r.body[n - 1] = 0x00;
            }
            return r;
        });
    }

    script_token *tok_ = nullptr;
    device_handle *dev_ = nullptr;
    application_handle *app_ = nullptr;
    gm_sc_key *key_ = nullptr;
};

TEST_F(RandomToken, OperationsStayWithinTheirBuffers) {
    // Forty seeds. SCOPED_TRACE puts the failing seed into every failure message.
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        go_random(seed);
        {
            guarded out(100);
            uint32_t size = 100;
            const status_t st = gm_read_file(app_, "R5_UserStorage", 0, 100, out.data(), &size);
            EXPECT_TRUE(out.intact());
            // The size is only constrained on success. After a failure its value is not checked.
            if (st == 0) {
                EXPECT_LE(size, 100u);
            }
        }
        {
            guarded out(600);
            uint32_t size = 600;
            // The status is ignored here. The only check is that the bytes past the 600 were left
            // alone.
            gm_crypt_read_file(key_, 0, 600, out.data(), &size);
            EXPECT_TRUE(out.intact());
        }
        {
            guarded out(64);
            gm_gen_random(dev_, out.data(), 64);
            EXPECT_TRUE(out.intact());
        }
        {
            // These calls are checked mainly for not crashing. The challenge guard is checked, and
            // the retry count must stay within 0..15 whatever the token replies.
            DeviceInfo info{};
            gm_get_dev_info(dev_, &info);
            FileAttribute attr{};
            gm_get_file_info(app_, "R5_Seed", &attr);
            uint32_t a = 0, b = 0, c = 0;
            gm_get_pin_info(app_, 1, &a, &b, &c);
            guarded challenge(16);
            gm_get_challenge16(app_, challenge.data());
            EXPECT_TRUE(challenge.intact());
            uint32_t retries = 0;
            gm_verify_pin(app_, 1, "12345678", &retries);
            EXPECT_LE(retries, 15u);
        }
        {
            // Encrypts 700 bytes into a 720-byte buffer, leaving room past the input. Decryption
            // then reads 704 bytes of out, whether or not encryption succeeded, since only the
            // buffers matter.
            BlockCipherParam p{};
            p.PaddingType = 1;
            gm_encrypt_init(key_, p);
            std::vector<uint8_t> data(700, 3);
            guarded out(720);
            uint32_t size = 720;
            if (gm_encrypt(key_, data.data(), 700, out.data(), &size) == 0) {
                EXPECT_LE(size, 720u);
            }
            EXPECT_TRUE(out.intact());
            gm_decrypt_init(key_, p);
            guarded plain(704);
            size = 704;
            if (gm_decrypt(key_, out.data(), 704, plain.data(), &size) == 0) {
                EXPECT_LE(size, 704u);
            }
            EXPECT_TRUE(plain.intact());
        }
        {
            gm_sc_digest *digest = nullptr;
            // The digest is only exercised, and its handle only closed, when init succeeds.
            if (gm_digest_init(dev_, &digest) == 0) {
                std::vector<uint8_t> data(50, 1);
                gm_digest_update(digest, data.data(), 50);
                gm_digest_file_update(digest, app_);
                guarded out(20);
                uint32_t size = 20;
                if (gm_digest_final(digest, out.data(), &size) == 0) {
                    EXPECT_LE(size, 20u);
                }
                EXPECT_TRUE(out.intact());
                gm_close_handle(gm_as_handle(digest));
            }
        }
        {
            // An all-zero 24-byte key. The handle is closed only when the import succeeds.
            uint8_t key[24] = {};
            gm_sc_key *imported = nullptr;
            if (gm_import_session_key(dev_, key, &imported) == 0)
                gm_close_handle(gm_as_handle(imported));
        }
    }
}

TEST_F(RandomToken, ListingStaysWithinTheBuffer) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        // Seeds 4, 8, 12, 16 and 20 each add one more token. The list of names therefore grows as
        // the loop goes on.
        if (seed % 4 == 0)
            add_token("EXTRA" + std::to_string(seed));
        go_random(seed);
        // The vector holds 64 bytes of 'x' but only 32 are offered through size. Any change to
        // bytes 32..63 is a write past the stated buffer.
        std::vector<char> list(64, 'x');
        uint32_t size = 32;  // less than the vector holds: nothing past it may change
        const status_t st = gm_find_devices(&size, list.data());
        for (size_t i = 32; i < list.size(); ++i)
            ASSERT_EQ('x', list[i]);
        if (st == 0) {
            ASSERT_LE(size, 32u);
            // On success the byte at the end of the reported length must be the terminator.
            EXPECT_EQ('\0', list[size - 1]);
        }
    }
}

}  // namespace
}  // namespace r5::test
