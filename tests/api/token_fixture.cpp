/*
 * Sets up each test's private bus and first virtual token, and tears them down again: the tokens
 * are stopped first, then one more listing runs, then the bus is dropped. Helpers start further
 * tokens on the same bus, list and open a token through the exported functions, recording test
 * failures instead of returning a status, and read a token's retry counters from its control
 * channel.
 */
#include "token_fixture.h"

#include <sstream>

namespace r5::apitest {

void token_test::SetUp() {
    bus = std::make_unique<private_bus>();
    r5::test::vtoken_options opts = token_options(*bus, default_serial, interfaces());
    opts.extra_args = extra_args();
    token = std::make_unique<r5::test::vtoken_process>(opts);
}

void token_test::TearDown() {
    // The tokens are stopped before the listing below runs, so that listing finds them gone.
    others.clear();
    token.reset();
    // Releases the entries of this test's tokens.
    uint32_t count = 0;
    QuibexFindDevice(&count);
    bus.reset();
}

r5::test::vtoken_process &token_test::add_token(const std::string &serial, const std::string &ifaces) {
    others.push_back(std::make_unique<r5::test::vtoken_process>(token_options(*bus, serial, ifaces)));
    return *others.back();
}

void *token_test::open(const char *pin, uint32_t type, const std::string &serial) {
    uint32_t count = 0;
    // Lists first, so the serial is among the listed entries that QuibexOpen looks up.
    EXPECT_EQ(QuibexFindDevice(&count), st_ok);
    void *handle = nullptr;
    uint32_t st = QuibexOpen(serial.c_str(), pin, type, &handle);
    EXPECT_EQ(st, st_ok) << "opening " << serial;
    EXPECT_NE(handle, nullptr);
    return handle;
}

std::vector<int> token_test::tries(r5::test::vtoken_process &t) {
    std::string answer = t.control("tries");
    // Every non-digit becomes a space, so each run of digits is read in order whatever separates
    // the runs. A minus sign is dropped too.
    for (char &c : answer)
        if (c < '0' || c > '9')
            c = ' ';
    std::istringstream in(answer);
    std::vector<int> values;
    int v;
    while (in >> v)
        values.push_back(v);
    return values;
}

}  // namespace r5::apitest
