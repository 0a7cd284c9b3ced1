// r5win_close_window CLASS: posts WM_CLOSE to the top-level window of that
// class, as closing it from the desktop does, waits for the window's process
// to end and prints "exit CODE" with its exit code. Exit status 0 when the
// process ended, 2 when there is no such window, 3 when its process cannot
// be waited for.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: r5win_close_window CLASS\n");
        return 1;
    }
    HWND hwnd = FindWindowA(argv[1], nullptr);
    if (hwnd == nullptr) {
        std::fprintf(stderr, "no window of class %s\n", argv[1]);
        return 2;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        std::fprintf(stderr, "cannot open process %lu\n", static_cast<unsigned long>(pid));
        return 3;
    }
    PostMessageA(hwnd, WM_CLOSE, 0, 0);
    DWORD code = 0;
    const bool ended =
        WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (!ended)
        return 3;
    std::printf("exit %lu\n", static_cast<unsigned long>(code));
    return 0;
}
