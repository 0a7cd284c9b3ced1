/*
 * Loads Quibex_R5.dll once from the module directory and returns that cached handle.
 */
#include "dll_support.h"

#include "plugin/module_path.h"

namespace r5::wintest {

std::string quibex_dll_path() { return plugin::module_directory() + "\\Quibex_R5.dll"; }

HMODULE quibex_dll() {
    static HMODULE dll = LoadLibraryA(quibex_dll_path().c_str());
    return dll;
}

}  // namespace r5::wintest
