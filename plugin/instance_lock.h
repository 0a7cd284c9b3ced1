// One running copy of the program per port text.
//
// The lock is named after the port text and the system releases it when the
// process ends, however it ends: an abstract Unix socket on Linux
// (instance_lock.cpp), a named mutex in the session's namespace on Windows
// (platform/windows/instance_lock.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace r5::plugin {

// The instance name: a fixed prefix followed by the port text, unchanged.
constexpr char instance_prefix[] = "R5Plugind32_Trelvan_";
inline std::string instance_name(const std::string &port_text) {
    return std::string(instance_prefix) + port_text;
}

enum class lock_result { acquired, already_running, failed };

class instance_lock {
public:
    instance_lock() = default;
    ~instance_lock();
    instance_lock(const instance_lock &) = delete;
    instance_lock &operator=(const instance_lock &) = delete;

    // Claims the name; held until this object is destroyed.
    lock_result acquire(const std::string &name);

private:
    intptr_t held_ = -1;  // the socket's descriptor, or the mutex's handle
};

}  // namespace r5::plugin
