// The Windows back ends behind the registry: the machine's HID and disk
// interfaces and the I/O service's pipe by default, clean ENOENT for a
// missing interface, and the in-process test token only when a program
// registered one and $R5_TEST_INPROC_TOKEN is exactly "1".
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend_registry.h"
#include "platform/hid_port.h"
#include "platform/inproc_backend.h"
#include "platform/scsi_port.h"
#include "platform/windows/test_token_source.h"
#include "platform/windows/win_hid.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

// Paths expected to be absent, so opening them must fail with ENOENT; test_path is the one HID
// path the fake in-process backend registers.
const char hid_prefix[] = "\\\\?\\hid#";
const char missing_hid[] = "\\\\?\\hid#vid_7d3e&pid_4e9d#9&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const char missing_disk[] =
    "\\\\?\\usbstor#disk&ven_r5&prod_token&rev_1.00#0000#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char test_path[] = "hid#vid_7d3e&pid_4e9d#testtoken";

// Names in registry order, so comparing with machine_names checks order as well as membership.
std::vector<std::string> backend_names() {
    std::vector<std::string> names;
    for (const auto &b : platform::current_backends())
        names.emplace_back(b->name());
    return names;
}

const std::vector<std::string> machine_names{"windows-hid", "windows-disk", "io-service-pipe"};

TEST(WindowsBackends, MachineInterfacesGoThroughTheRegistry) {
    EXPECT_EQ(backend_names(), machine_names);
    // The registry lists what SetupAPI lists, filtered alike.
    EXPECT_EQ(platform::enumerate_hid({hid_prefix}, 32), platform::winhid::enumerate({hid_prefix}, 32));
    EXPECT_TRUE(platform::enumerate_disks("usbstor#", 32).empty());

    int err = 0;
    EXPECT_EQ(platform::open_hid(missing_hid, &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    err = 0;
    EXPECT_EQ(platform::open_scsi(missing_disk, &err), nullptr);
    EXPECT_EQ(err, ENOENT);
    platform::hid_report_lengths lengths;
    // A missing interface reports -1 for its report lengths, not zeros.
    EXPECT_EQ(platform::hid_report_lengths_of(missing_hid, &lengths), -1);
}

// Built once and held through a heap shared_ptr that is never deleted, so every call returns the
// same backend with its single HID interface at test_path reporting 65-byte output reports.
platform::backend_list fake_token_backends() {
    static auto *backend = [] {
        auto b = std::make_shared<platform::inproc_backend>();
        platform::inproc_hid_interface iface;
        iface.caps = [] {
            return std::optional<platform::hid_report_lengths>(platform::hid_lengths(65, 65, 0));
        };
        iface.connect = [] { return platform::inproc_hid_handle{}; };
        b->add_hid(test_path, iface);
        return new std::shared_ptr<platform::inproc_backend>(b);
    }();
    return {*backend};
}

TEST(WindowsBackends, TestTokenOnlyWhenRegisteredAndAskedFor) {
    struct row {
        bool registered;
        const char *value;  // null: unset
        bool in_process;
    };
    const row rows[] = {
        {false, "1", false}, {true, nullptr, false}, {true, "", false},
        {true, "0", false},  {true, "yes", false},   {true, "1", true},
    };
    // Each row sets both the source and the variable before enumerating, so no row depends on the
    // one before it.
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.registered ? "registered, " : "none, ") + (r.value ? r.value : "unset"));
        platform::win::set_test_token_source(r.registered ? &fake_token_backends : nullptr);
        wintest::set_env("R5_TEST_INPROC_TOKEN", r.value);
        // The filter uses the ids only test_path carries among expected paths, so found is
        // non-empty only when the fake backend is active.
        const std::vector<std::string> found = platform::enumerate_hid({"vid_7d3e&pid_4e9d"}, 32);
        if (r.in_process) {
            EXPECT_EQ(backend_names(), std::vector<std::string>{"in-process"});
            EXPECT_EQ(found, std::vector<std::string>{test_path});
            platform::hid_report_lengths lengths;
            ASSERT_EQ(platform::hid_report_lengths_of(test_path, &lengths), 0);
            EXPECT_EQ(lengths.output, 65u);
        } else {
            EXPECT_EQ(backend_names(), machine_names);
            EXPECT_TRUE(found.empty());
        }
    }
    // Both are reset so later tests in this process see the machine backends.
    platform::win::set_test_token_source(nullptr);
    wintest::set_env("R5_TEST_INPROC_TOKEN", nullptr);
}

}  // namespace
}  // namespace r5::test
