// One running copy of the program per port text.
//
// The lock is an abstract Unix socket named after the port text: the system
// releases it when the process ends, however it ends.
#pragma once

#include <string>

namespace r5::plugin {

// The instance name: a fixed prefix followed by the port text, unchanged.
constexpr char instance_prefix[] = "R5Plugind32_Trelvan_";
std::string instance_name(const std::string &port_text);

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
    int fd_ = -1;
};

}  // namespace r5::plugin
