// Quibex_R5.dll for the DLL tests: loaded once from beside the test
// program, and its exports found by plain name and called with the
// header's own types (so __stdcall as the header declares it).
#pragma once

#include <windows.h>

#include <string>

namespace r5::wintest {

// The loaded DLL; null when it cannot be loaded.
HMODULE quibex_dll();
std::string quibex_dll_path();

// The export named name, typed as the header declares fn; null when absent.
template <class Fn> Fn *quibex_export(Fn *, const char *name) {
    HMODULE dll = quibex_dll();
    if (dll == nullptr)
        return nullptr;
    return reinterpret_cast<Fn *>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

}  // namespace r5::wintest

// Looks an export up by the function's own name: QUIBEX_FN(QuibexOpen).
#define QUIBEX_FN(name) (::r5::wintest::quibex_export(static_cast<decltype(&name)>(nullptr), #name))
