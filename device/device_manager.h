// Discovery and the process-wide list of device objects.
//
// The manager enumerates HID and disk interfaces through the device filter,
// keeps one device object per path across refreshes, marks those whose path
// has gone and deletes them on purge. It is not locked internally: callers
// hold the command lock while they refresh, walk or purge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "device/mk_node.h"
#include "platform/hid_descriptor.h"

namespace r5 {

// "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d": disk match text, a required
// second field, and the HID match list ("|"-separated).
extern const char device_filter_default[];
constexpr size_t device_filter_max = 256;  // bytes of the filter text, NUL included

// The process-wide device filter text (the default until changed). It also
// names the command lock. Change it only before the first guard is made.
const char *device_filter_text();
void set_device_filter_text(const char *text);  // cut to device_filter_max - 1

constexpr size_t filter_field_max = 64;  // bytes of one field, NUL included
constexpr size_t filter_patterns_max = 12;

// The parsed filter; valid is false when the first or second field is missing.
// Fields are split at ","; runs of separators count as one and empty fields
// are skipped; each field is cut to filter_field_max - 1 characters.
struct device_filter {
    bool valid = false;
    std::string disk_match;
    std::string second;
    std::string hid_list;                   // the third field as written
    std::vector<std::string> hid_patterns;  // at most 12
};
device_filter parse_device_filter(const char *text);
// Splits a HID match list at "|" the same way, keeping at most 12 patterns.
std::vector<std::string> parse_hid_patterns(const std::string &list);

// Most paths one enumeration returns.
constexpr size_t discover_max_paths = 32;

// The HID device class for an interface, from what it offers: 1093-byte
// output reports carry whole frames; an interface without input reports
// but with feature reports is polled through them, in every build (and, in
// the plugin host's build, every interface with 65-byte output reports);
// everything else, and an interface whose capabilities cannot be read
// (query_result non-zero), is chunked.
enum class hid_class { whole_frame, chunked, feature_polled };
hid_class choose_hid_class(int query_result, const platform::hid_report_lengths &lengths);

class device_discover {
public:
    virtual ~device_discover();

    // The discoverer's own search; appends at most discover_max_paths - out.size() paths.
    virtual size_t enumerate(const char *filter, std::vector<std::string> &out);
    // update, then count := its result.
    virtual size_t refresh(const char *filter);
    virtual size_t update(size_t *gone, size_t *added, const char *filter);
    virtual device_base *get_device(size_t index);
    virtual size_t get_count();
    virtual device_base *first(mk_node **cursor);
    virtual device_base *next(mk_node **cursor);
    virtual device_base *node_device(mk_node *node);
    virtual int purge();
    virtual int remove(mk_node *node);

    // True when dev is still in the list (compared by address).
    bool contains(const device_base *dev);

protected:
    virtual device_base *make_device(const std::string &path);

    mk_node_list list_;
    size_t count_ = 0;
    std::string filter_;
};

class device_manager : public device_discover {
public:
    device_manager();
    ~device_manager() override;

    size_t enumerate(const char *filter, std::vector<std::string> &out) override;
    int remove(mk_node *node) override;
    // Unlinks and deletes dev's node and dev itself; 1 when dev is not listed.
    int remove_device(device_base *dev);

    bool use_pipe() const { return use_pipe_; }

protected:
    device_base *make_device(const std::string &path) override;

private:
    // Asks the protected-mode query once it has not been answered yet; an
    // answered query is kept and not asked again.
    void ask_protected_mode();

    bool use_pipe_ = false;
    bool pm_answered_ = false;
    device_discover *disk_;  // windevice_discover
    device_discover *hid_;   // winhid_discover
    device_discover *rpc_;   // winrpc_discover
};

// The process-wide manager, made on first use and destroyed at exit.
device_manager &the_device_manager();

}  // namespace r5
