// R5Plugind32 on Windows: the local web service through which web pages use
// the token, as a program of the GUI subsystem with no visible window.
//
// Usage: R5Plugind32 [--write-zone-settings] [PORT-TEXT], or
// R5Plugind32 --help | -h | --version. The port text is read as on Linux
// (plugin/port_text.h). One copy runs per port text: a second one exits at
// once with code 0.
//
// The program keeps a hidden top-level window of class "R5Plugind32" and
// runs its message loop on the main thread; the supervisor and the
// listeners run on threads of their own. It ends with code 0, after
// stopping the listeners, when the window gets WM_CLOSE, when the session
// ends (WM_ENDSESSION) or on a console's Ctrl+C, Ctrl+Break or close; with
// code 1 when a listener cannot serve. --write-zone-settings writes the
// browser zone values of plugin/zone_settings.h for the current user first;
// without it the registry is left alone. The document root is $R5_WWW_DIR,
// else the "www" directory beside the program.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "plugin/instance_lock.h"
#include "plugin/listener.h"
#include "plugin/module_path.h"
#include "plugin/port_text.h"
#include "plugin/program_info.h"
#include "plugin/stop_signal.h"
#include "plugin/supervisor.h"
#include "plugin/zone_settings.h"
#include "r5_version.h"

namespace {

using namespace r5::plugin;

constexpr wchar_t window_class[] = L"R5Plugind32";
constexpr char zone_switch[] = "--write-zone-settings";

std::atomic<HWND> main_window{nullptr};

constexpr char usage_text[] = "usage: R5Plugind32 [--write-zone-settings] [PORT-TEXT]\n"
                              "       R5Plugind32 --help | --version\n"
                              "Lets web pages use the R5 token: JSON requests posted to /R5_Client and\n"
                              "/R5_Admin, over HTTP on PORT-TEXT (default 51111) and HTTPS on that port\n"
                              "plus 10. A bare port listens on 127.0.0.1 only. One copy runs per port\n"
                              "text. --write-zone-settings first writes the browser zone settings of\n"
                              "the current user. Closing its hidden window stops it. See R5Plugind32(8).\n";

void close_main_window() {
    HWND hwnd = main_window.load();
    if (hwnd != nullptr)
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_CLOSE:
        process_stop().request(0);
        DestroyWindow(hwnd);
        return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        if (wparam != FALSE) {
            process_stop().request(0);
            DestroyWindow(hwnd);
        }
        return 0;
    case WM_DESTROY:
        main_window.store(nullptr);
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

BOOL WINAPI console_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        process_stop().request(0);
        close_main_window();
        return TRUE;
    default: return FALSE;
    }
}

// The hidden window: top level (so that FindWindow finds it and the session's
// end reaches it), never shown.
HWND make_window() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = window_class;
    if (RegisterClassExW(&wc) == 0)
        return nullptr;
    return CreateWindowExW(0, window_class, L"R5Plugind32", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, wc.hInstance, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<const char *> args;
    bool zones = false;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], zone_switch) == 0)
            zones = true;
        else
            args.push_back(argv[i]);
    }
    if (answered_info_request(static_cast<int>(args.size()), args.data(), usage_text, R5_VERSION_TEXT))
        return 0;
    command_line_result cmd = port_text_from_arguments(static_cast<int>(args.size()), args.data());
    if (!cmd.ok) {
        std::fprintf(stderr, "R5Plugind32: %s\n%s", cmd.error.c_str(), usage_text);
        return 1;
    }

    if (zones)
        write_zone_settings(platform_zone_store());

    instance_lock lock;
    switch (lock.acquire(instance_name(cmd.port_text))) {
    case lock_result::acquired: break;
    case lock_result::already_running: return 0;
    case lock_result::failed:
        std::fprintf(stderr, "R5Plugind32: cannot claim the instance name for \"%s\"\n",
                     cmd.port_text.c_str());
        return 1;
    }

    const char *www = std::getenv("R5_WWW_DIR");
    if (www == nullptr || www[0] == '\0') {
        const std::string beside = "R5_WWW_DIR=" + module_directory() + "\\www";
        _putenv(beside.c_str());
    }

    HWND hwnd = make_window();
    if (hwnd == nullptr) {
        std::fprintf(stderr, "R5Plugind32: cannot make its window\n");
        return 1;
    }
    main_window.store(hwnd);
    SetConsoleCtrlHandler(console_control, TRUE);

    supervisor sup(
        cmd.port_text,
        [](int flag, const std::string &port) { return start_listener(flag, port, process_stop()); },
        process_stop());
    sup.start();
    // A stop requested elsewhere (a listener that cannot serve) closes the
    // window, which ends the message loop.
    std::thread watcher([] {
        process_stop().wait();
        close_main_window();
    });

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    process_stop().request(0);
    watcher.join();
    sup.join();
    SetConsoleCtrlHandler(console_control, FALSE);
    return process_stop().wait();
}
