// Discovery of disk-class tokens through the I/O service.
#include <cstring>

#include "device/device_winrpc.h"
#include "device/rpc_client.h"
#include "device/rpc_message.h"

namespace r5 {

// Appends at most discover_max_paths entries to out in total and returns how many this call added;
// any rejected filter or failed call adds nothing.
size_t winrpc_discover::enumerate(const char *filter, std::vector<std::string> &out) {
    if (filter == nullptr || out.size() >= discover_max_paths)
        return 0;
    // Reading one byte past match_max flags overlong filters: a 33-character filter gives 33 and
    // is refused, while a 32-character one fills the field without a NUL, as the layout allows.
    size_t match_len = strnlen(filter, rpc::match_max + 1);
    if (match_len == 0 || match_len > rpc::match_max)
        return 0;
    uint8_t msg[rpc::small_size];
    rpc::begin(msg, sizeof msg, rpc::op_enumerate);
    std::memcpy(msg + rpc::off_match, filter, match_len);
    if (rpc::call(msg, sizeof msg) != rpc::call_result::ok)
        return 0;
    uint32_t count = rpc::get_u32(msg, sizeof msg, rpc::off_result);
    // Eight 256-byte entries from offset 48 end exactly at 2096, so a larger count would read past
    // the message.
    if (count > rpc::paths_max)
        count = rpc::paths_max;
    size_t added = 0;
    for (uint32_t i = 0; i < count && out.size() < discover_max_paths; ++i) {
        size_t off = rpc::off_paths + i * rpc::path_entry;
        size_t len = rpc::text_len(msg, sizeof msg, off, rpc::path_entry);
        // Skips empty entries and entries with no NUL within their 256 bytes.
        if (len == 0 || len >= rpc::path_entry)
            continue;
        out.emplace_back(reinterpret_cast<const char *>(msg + off), len);
        ++added;
    }
    return added;
}

device_base *winrpc_discover::make_device(const std::string &path) { return new device_winrpc(path.c_str()); }

}  // namespace r5
