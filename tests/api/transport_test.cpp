// The API over every interface kind, and its recovery from the transport
// faults the virtual token can inject.
#include "token_fixture.h"

using namespace r5::apitest;

namespace {

// A short workout: storage round trip across chunks, a cipher checked
// against OpenSSL, and the device kind.
void workout(void *h, uint32_t want_kind) {
    bytes data = make_bytes(2600, 0x42, 17);
    ASSERT_EQ(QuibexWriteUserStorage(h, 10, data.data(), 2600), st_ok);
    bytes back(2600);
    uint32_t len = 2600;
    ASSERT_EQ(QuibexReadUserStorage(h, 10, back.data(), &len), st_ok);
    EXPECT_EQ(back, data);
    bytes secure = make_bytes(1500, 0x05, 3);
    ASSERT_EQ(QuibexWriteSecureStorage(h, 100, secure.data(), 1500), st_ok);
    bytes secure_back(1500);
    len = 1500;
    ASSERT_EQ(QuibexReadSecureStorage(h, 100, secure_back.data(), &len), st_ok);
    EXPECT_EQ(secure_back, secure);
    // 1100 bytes padded to whole 16-byte blocks make 1104, since 1100 = 68 * 16 + 12. The
    // reference is OpenSSL AES-128-CBC with padding under a 16-byte key from make_bytes.
    bytes in = make_bytes(1100, 0x01, 5), out(1104);
    len = 1104;
    ASSERT_EQ(QuibexEncrypt(h, 0x4002, 1, in.data(), 1100, out.data(), &len), st_ok);
    EXPECT_EQ(out, evp_crypt(EVP_aes_128_cbc(), make_bytes(16, 0), in, true, true));
    // Starts at 99 so the check sees a value the call wrote.
    uint32_t kind = 99;
    ASSERT_EQ(QuibexGetDeviceInfo(h, &kind, nullptr), st_ok);
    EXPECT_EQ(kind, want_kind);
}

// Each parameter gives the first token's interfaces and the device kind the workout expects from
// them.
class Interfaces : public token_test,
                   public ::testing::WithParamInterface<std::pair<const char *, uint32_t>> {
protected:
    std::string interfaces() const override { return GetParam().first; }
};

}  // namespace

TEST_P(Interfaces, Workout) {
    void *h = open();
    workout(h, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(ApiKinds, Interfaces,
                         ::testing::Values(std::make_pair("hid", 1u), std::make_pair("hid-whole", 1u),
                                           std::make_pair("hid-feature", 1u), std::make_pair("disk", 0u)),
                         [](const auto &case_info) {
                             // Parameterised test names may hold only letters, digits and
                             // underscores, so "hid-whole" becomes "hid_whole".
                             std::string n = case_info.param.first;
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

namespace {

// command goes to the token's control channel before the first operation. interfaces picks the
// link, and may_fail lets that first operation end in st_fail as well as st_ok.
struct fault_row {
    const char *name;
    const char *command;
    std::string interfaces;
    bool may_fail;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const fault_row &row, std::ostream *os) { *os << row.name; }

class Faults : public token_test, public ::testing::WithParamInterface<fault_row> {
protected:
    std::string interfaces() const override { return GetParam().interfaces; }
};

}  // namespace

TEST_P(Faults, RecoversAfterTheFault) {
    void *h = open();
    // Arms the fault on the token, which answers "ok" to the command.
    ASSERT_EQ(token->control(GetParam().command), "ok");
    // The faulted exchange is retried by the command layer; where the
    // link cannot resynchronise within the exchange it fails plainly.
    // Either way nothing is corrupted.
    bytes first(32, 0);
    uint32_t st = QuibexGenRandom(h, 32, first.data());
    if (GetParam().may_fail) {
        EXPECT_TRUE(st == st_ok || st == st_fail) << std::hex << st;
    } else {
        EXPECT_EQ(st, st_ok);
    }
    // The next operations work.
    workout(h, GetParam().interfaces == "disk" ? 0u : 1u);
    // Full retry counters show that no retried exchange spent a PIN try.
    EXPECT_EQ(tries(), (std::vector<int>{6, 6}));
}

// Every fault runs on each of three links; only an overlong reply on hid-whole may fail the first
// operation.
INSTANTIATE_TEST_SUITE_P(ApiTransport, Faults,
                         ::testing::Values(fault_row{"drop_hid", "drop-replies 1", "hid", false},
                                           fault_row{"delay_hid", "delay-ms 300", "hid", false},
                                           fault_row{"stale_hid", "stale-seq 2", "hid", false},
                                           fault_row{"corrupt_hid", "corrupt 1", "hid", false},
                                           fault_row{"overlong_hid", "overlong 1", "hid", false},
                                           fault_row{"drop_whole", "drop-replies 1", "hid-whole", false},
                                           fault_row{"delay_whole", "delay-ms 300", "hid-whole", false},
                                           fault_row{"stale_whole", "stale-seq 2", "hid-whole", false},
                                           fault_row{"corrupt_whole", "corrupt 1", "hid-whole", false},
                                           fault_row{"overlong_whole", "overlong 1", "hid-whole", true},
                                           fault_row{"drop_disk", "drop-replies 1", "disk", false},
                                           fault_row{"delay_disk", "delay-ms 300", "disk", false},
                                           fault_row{"stale_disk", "stale-seq 2", "disk", false},
                                           fault_row{"corrupt_disk", "corrupt 1", "disk", false},
                                           fault_row{"overlong_disk", "overlong 1", "disk", false}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });
