// A second process for the named-mutex tests:
//
//   r5win_mutex_holder NAME HELD_EVENT GO_EVENT
//
// Opens the named mutex NAME (in the name space it inherits), takes it twice,
// signals the event HELD_EVENT, then waits for GO_EVENT and releases both
// holds. With GO_EVENT "-" it keeps holding until it is killed. Exit codes:
// 0 done, 2 usage, 3 open failed, 4 wait failed, 5 events, 6 release failed.
#include <windows.h>

#include <string>

#include "platform/named_mutex.h"

int main(int argc, char **argv) {
    if (argc != 4)
        return 2;
    auto m = r5::platform::open_named_mutex(argv[1]);
    if (!m)
        return 3;
    if (m->wait(r5::platform::wait_forever) != r5::platform::wait_result::acquired ||
        m->wait(0) != r5::platform::wait_result::acquired)
        return 4;
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (held == nullptr || !SetEvent(held))
        return 5;
    if (std::string(argv[3]) == "-") {
        for (;;)
            Sleep(INFINITE);
    }
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
    if (go == nullptr || WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0)
        return 5;
    return m->release() && m->release() && !m->release() ? 0 : 6;
}
