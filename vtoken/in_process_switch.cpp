// The in-process token behind a Windows program's test switch
// (platform/windows/test_token_source.h): linked into the DLL and the plugin
// host, it registers itself when the program loads, and makes its token the
// first time a test run ($R5_TEST_INPROC_TOKEN=1) asks for the back ends.
// The token's state lives in $R5_TEST_INPROC_STATE when that names a file,
// in memory otherwise. Without the variable nothing is made.
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "in_process.h"
#include "platform/log.h"
#include "platform/windows/test_token_source.h"

namespace r5::vtoken {

namespace {

struct test_token {
    std::shared_ptr<platform::inproc_backend> backend;
    std::unique_ptr<in_process_token> token;
};

platform::backend_list test_token_backends() {
    static std::once_flag once;
    static test_token *made = nullptr;  // never destroyed: ports may close at exit
    std::call_once(once, [] {
        auto backend = std::make_shared<platform::inproc_backend>();
        in_process_setup setup;
        const char *state = std::getenv("R5_TEST_INPROC_STATE");
        if (state != nullptr && state[0] != '\0')
            setup.state_file = state;
        try {
            auto t = std::make_unique<test_token>();
            t->token = std::make_unique<in_process_token>(backend, setup);
            t->backend = std::move(backend);
            made = t.release();
        } catch (const std::exception &e) {
            R5_LOG(1, "in-process test token: %s", e.what());
        }
    });
    if (made == nullptr)
        return {};  // asked for, but unavailable: no token rather than the machine's
    return {made->backend};
}

const struct registrar {
    registrar() { platform::win::set_test_token_source(&test_token_backends); }
} registered;

}  // namespace

}  // namespace r5::vtoken
