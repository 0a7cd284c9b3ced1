// Link faults placed at each command of an operation in turn, through the
// whole stack against the virtual token: every run either gives the correct
// result with status 0 or fails with a failure status and nothing
// half-done; a correct PIN never costs a try, a wrong one at most one, and
// no key slot is left behind.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "token_fixture.h"

using namespace r5::apitest;

namespace {

constexpr uint32_t st_outcome_unknown = 0x0A000002;
constexpr char pin_a[] = "12345678";  // the default user PIN
constexpr char pin_b[] = "24681357";
constexpr uint32_t user_size = 8192;

bytes seed_file() { return make_bytes(32, 0x20); }

bool socket_exists(const std::string &path) {
    struct stat sb {};
    return lstat(path.c_str(), &sb) == 0;
}

// What one sweep runs: the operation under test, once per fault position.
class sweep;
struct operation {
    // Prepares the token before the sweep (after the handle is open).
    std::function<void(sweep &)> prepare;
    // Runs before each faulted run, before the fault is aimed.
    std::function<void(sweep &)> before_each;
    // Runs the operation once under whatever fault is armed and checks what
    // it gave back; returns its status.
    std::function<uint32_t(sweep &)> run;
};

struct sweep_row {
    const char *op;
    const char *fault;  // control line armed with "at K " in front
    const char *interfaces;
};

void PrintTo(const sweep_row &row, std::ostream *os) {
    *os << row.op << " " << row.fault << " " << row.interfaces;
}

const std::map<std::string, operation> &operations();

class sweep : public token_test, public ::testing::WithParamInterface<sweep_row> {
protected:
    std::string interfaces() const override { return GetParam().interfaces; }

public:
    using token_test::open;
    using token_test::open_admin;
    using token_test::tries;

    void *h = nullptr;
    std::string user_pin = pin_a;
    bytes user_area;  // what the test knows of the user storage area

    bytes request, response;  // of the reset exchange
    std::string response_pin;
    bool as_admin = false;  // the operation needs the administrator

    // Ends the faults; after an unplug, plugs the token back, checks that
    // the old handle answers the device-removed status until it is opened
    // again, and opens it (with the user PIN when it is known, else without
    // a PIN).
    void recover(bool pin_known = true, bool handle_was_open = true) {
        ASSERT_EQ(token->control("clear-faults"), "ok");
        const bool disk = GetParam().interfaces == std::string("disk");
        if (socket_exists(disk ? token->disk_path() : token->hid_path()))
            return;
        ASSERT_EQ(token->control("plug"), "ok");
        if (handle_was_open) {
            uint8_t r[8];
            EXPECT_EQ(QuibexGenRandom(h, 8, r), st_device_removed) << "a handle of a removed token";
            EXPECT_EQ(QuibexGenRandom(h, 8, r), st_device_removed) << "until it is opened again";
        }
        if (as_admin)
            h = open_admin();
        else
            h = pin_known ? open(user_pin.c_str()) : open_without_pin();
    }

    // The user PIN the token holds, found with QuibexOpen (a wrong guess
    // costs a try, given back by the right one); h is then verified.
    std::string actual_user_pin(const std::string &a, const std::string &b) {
        void *probe = nullptr;
        uint32_t count = 0;
        QuibexFindDevice(&count);
        if (QuibexOpen(default_serial, a.c_str(), pin_user, &probe) == st_ok) {
            h = probe;
            return a;
        }
        EXPECT_EQ(QuibexOpen(default_serial, b.c_str(), pin_user, &probe), st_ok);
        h = probe;
        return b;
    }

    void run_sweep();
};

// A failure status that is allowed after a fault: the link failed, the
// outcome is unknown, or the token was removed.
::testing::AssertionResult failure_allowed(uint32_t st, const char *fault) {
    if (std::strstr(fault, "unplug") != nullptr) {
        if (st == st_device_removed)
            return ::testing::AssertionSuccess();
    } else if (st == st_fail || st == st_outcome_unknown) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream text;
    text << "status 0x" << std::hex << st;
    return ::testing::AssertionFailure() << text.str();
}

void sweep::run_sweep() {
    const operation &op = operations().at(GetParam().op);
    h = open();
    if (op.prepare)
        op.prepare(*this);
    if (HasFatalFailure())
        return;
    // The number of replies the operation takes without faults.
    if (op.before_each)
        op.before_each(*this);
    ASSERT_EQ(token->control("transcript on"), "ok");
    ASSERT_EQ(op.run(*this), st_ok) << "without a fault";
    size_t replies = transcript(*token).size();
    ASSERT_EQ(token->control("transcript off"), "ok");
    ASSERT_GT(replies, 0u);

    for (size_t k = 1; k <= replies; ++k) {
        SCOPED_TRACE("fault at reply " + std::to_string(k) + " of " + std::to_string(replies));
        if (op.before_each)
            op.before_each(*this);
        ASSERT_EQ(token->control("clear-faults"), "ok");
        ASSERT_EQ(token->control("at " + std::to_string(k) + " " + GetParam().fault), "ok");
        uint32_t st = op.run(*this);
        if (st != st_ok) {
            EXPECT_TRUE(failure_allowed(st, GetParam().fault));
        }
        recover();
        if (HasFatalFailure())
            return;
        EXPECT_EQ(tries()[1], 6) << "the administrator PIN lost a try";
    }
    // The operation works as before, and no key slot was left behind: the
    // token holds 8, and each import below needs one.
    if (op.before_each)
        op.before_each(*this);
    ASSERT_EQ(op.run(*this), st_ok) << "after the sweep";
    bytes in = make_bytes(64, 3), out(72);
    for (int i = 0; i < 10; ++i) {
        uint32_t len = 72;
        ASSERT_EQ(QuibexEncrypt(h, 1, 1, in.data(), 64, out.data(), &len), st_ok) << "import " << i;
    }
}

// ---- the operations --------------------------------------------------------

uint32_t cipher_run(sweep &s, bool encrypt) {
    const bytes plain = make_bytes(3000, 0x31, 7);
    const bytes key = make_bytes(24, 0x00);
    const bytes cipher = evp_crypt(EVP_des_ede3_cbc(), key, plain, true, true);
    const bytes &in = encrypt ? plain : cipher;
    const bytes &want = encrypt ? cipher : plain;
    bytes out(3008, 0xEE);
    uint32_t len = 3008;
    uint32_t st =
        encrypt ? QuibexEncrypt(s.h, 2, 1, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len)
                : QuibexDecrypt(s.h, 2, 1, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len);
    if (st == st_ok) {
        out.resize(len);
        EXPECT_EQ(out, want) << "a wrong result with status 0";
    } else {
        EXPECT_EQ(out, bytes(3008, 0xEE)) << "output written by a failed call";
    }
    return st;
}

uint32_t digest_run(sweep &s) {
    bytes data = make_bytes(3000, 0x07, 3);
    bytes want_in = data;
    bytes seed = seed_file();
    want_in.insert(want_in.end(), seed.begin(), seed.end());
    bytes digest(20, 0xEE);
    uint32_t len = 20;
    uint32_t st = QuibexSHA1WithSeed(s.h, data.data(), 3000, digest.data(), &len);
    if (st == st_ok) {
        EXPECT_EQ(digest, sha1(want_in)) << "a wrong digest with status 0";
    } else {
        EXPECT_EQ(digest, bytes(20, 0xEE));
    }
    return st;
}

// Writes a fresh pattern over [100, 3100) of the user area; the bytes
// around the range must stay as they were whatever happens.
uint32_t user_write_run(sweep &s) {
    static uint8_t round = 0;
    bytes data = make_bytes(3000, ++round, 5);
    uint32_t st = QuibexWriteUserStorage(s.h, 100, data.data(), 3000);
    s.recover();
    bytes back(user_size);
    uint32_t len = user_size;
    EXPECT_EQ(QuibexReadUserStorage(s.h, 0, back.data(), &len), st_ok);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, s.user_area.begin()))
        << "bytes before the range";
    EXPECT_TRUE(std::equal(back.begin() + 3100, back.end(), s.user_area.begin() + 3100)) << "bytes after it";
    if (st == st_ok) {
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 100)) << "status 0 but not written";
    }
    s.user_area = back;
    return st;
}

uint32_t secure_write_run(sweep &s) {
    static uint8_t round = 0;
    bytes data = make_bytes(1500, ++round, 3);
    uint32_t st = QuibexWriteSecureStorage(s.h, 40, data.data(), 1500);
    s.recover();
    if (st == st_ok) {
        bytes back(1500);
        uint32_t len = 1500;
        EXPECT_EQ(QuibexReadSecureStorage(s.h, 40, back.data(), &len), st_ok);
        EXPECT_EQ(back, data) << "status 0 but not written";
    }
    return st;
}

// Changes the user PIN between two values. 0 means the new PIN holds, a
// failure other than "outcome unknown" means the old one still does.
uint32_t change_run(sweep &s) {
    const std::string old_pin = s.user_pin;
    const std::string new_pin = old_pin == pin_a ? pin_b : pin_a;
    uint32_t st = QuibexChangePwd(s.h, pin_user, old_pin.c_str(), new_pin.c_str());
    s.recover(false);
    EXPECT_EQ(s.tries()[0], 6) << "a PIN change under a fault cost a try";
    const std::string now = s.actual_user_pin(new_pin, old_pin);
    if (st == st_ok) {
        EXPECT_EQ(now, new_pin) << "status 0 but the PIN did not change";
    } else if (st != st_outcome_unknown && st != st_device_removed) {
        EXPECT_EQ(now, old_pin) << "a failure reported but the PIN changed";
    }
    s.user_pin = now;
    return st;
}

uint32_t unlock_run(sweep &s) {
    const std::string old_pin = s.user_pin;
    const std::string new_pin = old_pin == pin_a ? pin_b : pin_a;
    uint32_t st = QuibexUnlockPwd(s.h, default_admin_pin, new_pin.c_str());
    s.recover(false);
    const std::string now = s.actual_user_pin(new_pin, old_pin);
    if (st == st_ok) {
        EXPECT_EQ(now, new_pin) << "status 0 but the PIN was not set";
    } else if (st != st_outcome_unknown && st != st_device_removed) {
        EXPECT_EQ(now, old_pin) << "a failure reported but the PIN was set";
    }
    s.user_pin = now;
    return st;
}

// The token is listed before each open, so that only the open is faulted.
void list_tokens(sweep &) {
    uint32_t count = 0;
    ASSERT_EQ(QuibexFindDevice(&count), st_ok);
    ASSERT_EQ(count, 1u);
}

// Opening with the right PIN: never a try lost, and a handle that works.
uint32_t open_run(sweep &s) {
    void *probe = nullptr;
    uint32_t st = QuibexOpen(default_serial, s.user_pin.c_str(), pin_user, &probe);
    s.recover(true, false);
    EXPECT_EQ(s.tries(), (std::vector<int>{6, 6})) << "the right PIN cost a try";
    if (st == st_ok) {
        bytes back(16);
        uint32_t len = 16;
        EXPECT_EQ(QuibexReadSecureStorage(probe, 0, back.data(), &len), st_ok) << "opened but not verified";
        s.h = probe;
    } else {
        s.h = s.open(s.user_pin.c_str());
    }
    return st;
}

// Opening with a wrong PIN: one try at most, never two.
uint32_t wrong_open_run(sweep &s) {
    void *probe = nullptr;
    uint32_t st = QuibexOpen(default_serial, "00000000", pin_user, &probe);
    s.recover(true, false);
    const int left = s.tries()[0];
    EXPECT_GE(left, 5) << "a wrong PIN cost two tries";
    if (st == st_pin_incorrect) {
        EXPECT_EQ(left, 5);
    } else {
        EXPECT_NE(st, st_ok);
    }
    s.h = s.open(s.user_pin.c_str());  // gives the try back
    return st == st_pin_incorrect ? st_ok : st;
}

uint32_t request_run(sweep &s) {
    bytes request(152, 0xEE);
    uint32_t len = 152;
    uint32_t st = QuibexGenResetPwdRequest(s.h, "sweep", request.data(), &len);
    if (st == st_ok) {
        char info[32], stamp[32], uid[32];
        EXPECT_EQ(QuibexGetRequestInfo(default_main_key().data(), request.data(), len, info, stamp, uid),
                  st_ok)
            << "a request that does not open with the main key";
        EXPECT_STREQ(uid, default_serial);
    }
    return st;
}

// A fresh request and its response, made without faults before each run.
void reset_before(sweep &s) {
    s.request.assign(152, 0);
    uint32_t len = 152;
    ASSERT_EQ(QuibexGenResetPwdRequest(s.h, "sweep", s.request.data(), &len), st_ok);
    s.response_pin = s.user_pin == pin_a ? pin_b : pin_a;
    s.response.assign(168, 0);
    uint32_t rlen = 168;
    ASSERT_EQ(QuibexGenResetpwdResponse(default_main_key().data(), s.request.data(), len, default_admin_pin,
                                        s.response_pin.c_str(), s.response.data(), &rlen),
              st_ok);
}

uint32_t reset_run(sweep &s) {
    const std::string old_pin = s.user_pin;
    uint32_t st = QuibexResetPassword(s.h, s.response.data(), 168);
    s.recover(false);
    const std::string now = s.actual_user_pin(s.response_pin, old_pin);
    if (st == st_ok) {
        EXPECT_EQ(now, s.response_pin) << "status 0 but the PIN was not reset";
    } else if (st != st_outcome_unknown && st != st_device_removed) {
        EXPECT_EQ(now, old_pin) << "a failure reported but the PIN was reset";
    }
    s.user_pin = now;
    return st;
}

uint32_t user_info_run(sweep &s) {
    static int round = 0;
    UserInfo info{};
    info.openType = ++round;
    std::snprintf(info.label, sizeof info.label, "sweep %d", round);
    std::snprintf(info.remarks, sizeof info.remarks, "remarks of round %d", round);
    uint32_t st = QuibexSetUserInfo(s.h, info);
    s.recover();
    if (st == st_ok) {
        UserInfo back{};
        EXPECT_EQ(QuibexGetUserInfo(s.h, &back), st_ok);
        EXPECT_EQ(std::memcmp(&back, &info, sizeof info), 0) << "status 0 but the record differs";
    }
    return st;
}

const std::map<std::string, operation> &operations() {
    static const std::map<std::string, operation> ops = {
        {"encrypt", {nullptr, nullptr, [](sweep &s) { return cipher_run(s, true); }}},
        {"decrypt", {nullptr, nullptr, [](sweep &s) { return cipher_run(s, false); }}},
        {"digest", {nullptr, nullptr, digest_run}},
        {"user_write",
         {[](sweep &s) {
              bytes old = make_bytes(user_size, 0x90, 1);
              ASSERT_EQ(QuibexWriteUserStorage(s.h, 0, old.data(), user_size), st_ok);
              s.user_area = old;
          },
          nullptr, user_write_run}},
        {"secure_write", {nullptr, nullptr, secure_write_run}},
        {"change_pin", {nullptr, nullptr, change_run}},
        {"unlock_pin", {nullptr, nullptr, unlock_run}},
        {"open", {nullptr, list_tokens, open_run}},
        {"wrong_pin", {nullptr, list_tokens, wrong_open_run}},
        {"reset_request", {nullptr, nullptr, request_run}},
        {"reset", {nullptr, reset_before, reset_run}},
        {"user_info",
         {[](sweep &s) {
              s.as_admin = true;
              s.h = s.open_admin();
          },
          nullptr, user_info_run}},
    };
    return ops;
}

TEST_P(sweep, EveryReplyFaultedInTurn) { run_sweep(); }

std::string row_name(const ::testing::TestParamInfo<sweep_row> &info) {
    std::string n = std::string(info.param.op) + "_" + info.param.interfaces + "_" + info.param.fault;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
}

}  // namespace

// Faults the host sees at once (a reply without its marker, one declaring
// more bytes than it carries, a stale frame first, the token unplugged),
// over chunked HID.
INSTANTIATE_TEST_SUITE_P(
    ApiFaultSweepHid, sweep,
    ::testing::Values(sweep_row{"encrypt", "corrupt 1", "hid"}, sweep_row{"encrypt", "overlong 1", "hid"},
                      sweep_row{"encrypt", "stale-seq 1", "hid"}, sweep_row{"encrypt", "unplug", "hid"},
                      sweep_row{"decrypt", "corrupt 1", "hid"}, sweep_row{"digest", "corrupt 1", "hid"},
                      sweep_row{"digest", "unplug", "hid"}, sweep_row{"user_write", "corrupt 1", "hid"},
                      sweep_row{"user_write", "unplug", "hid"},
                      sweep_row{"secure_write", "overlong 1", "hid"},
                      sweep_row{"secure_write", "unplug", "hid"}, sweep_row{"change_pin", "corrupt 1", "hid"},
                      sweep_row{"change_pin", "unplug", "hid"}, sweep_row{"unlock_pin", "overlong 1", "hid"},
                      sweep_row{"open", "corrupt 1", "hid"}, sweep_row{"open", "unplug", "hid"},
                      sweep_row{"wrong_pin", "corrupt 1", "hid"},
                      sweep_row{"reset_request", "corrupt 1", "hid"},
                      sweep_row{"reset_request", "unplug", "hid"}, sweep_row{"reset", "corrupt 1", "hid"},
                      sweep_row{"reset", "unplug", "hid"}, sweep_row{"user_info", "overlong 1", "hid"}),
    row_name);

// Replies that never come or come too late: the disk interface gives up
// after its 2 s time-out (HID waits 30 s for the same behaviour).
INSTANTIATE_TEST_SUITE_P(
    ApiFaultSweepDisk, sweep,
    ::testing::Values(
        sweep_row{"encrypt", "drop-replies 1", "disk"}, sweep_row{"encrypt", "delay-ms 2500", "disk"},
        sweep_row{"decrypt", "drop-replies 1", "disk"}, sweep_row{"digest", "drop-replies 1", "disk"},
        sweep_row{"user_write", "drop-replies 1", "disk"}, sweep_row{"user_write", "delay-ms 2500", "disk"},
        sweep_row{"secure_write", "drop-replies 1", "disk"},
        sweep_row{"change_pin", "drop-replies 1", "disk"}, sweep_row{"unlock_pin", "drop-replies 1", "disk"},
        sweep_row{"open", "drop-replies 1", "disk"}, sweep_row{"wrong_pin", "drop-replies 1", "disk"},
        sweep_row{"reset_request", "drop-replies 1", "disk"}, sweep_row{"reset", "drop-replies 1", "disk"},
        sweep_row{"user_info", "corrupt 1", "disk"}, sweep_row{"encrypt", "unplug", "disk"}),
    row_name);
