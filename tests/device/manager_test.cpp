// The device manager over scripted in-process devices: class choice per
// path, HID before disk, device states across plug and unplug, the filter's
// fields, the protected-mode answer and removal.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "inproc_fixture.h"
#include "device/device_manager.h"
#include "device/discoverers.h"
#include "scripted_device.h"

namespace r5 {
namespace {

using test::hid_script;
using test::msg_bytes;
using test::scripted_device;

// Contains the vid/pid pair named in the default filter's HID field; the disk name below contains
// "r5", the disk match text.
const char hid_name[] = "hid#vid_7d3e&pid_4e9d#m1";
// Sorts before the HID name in a back end's listing, so the order below is
// the manager's.
const char disk_name[] = "a-usbstor#disk&ven_test&prod_r5&rev_1.00#m1";

// Answers every message with nothing.
std::vector<msg_bytes> silent(const msg_bytes &) { return {}; }

scripted_device::script hid_token(uint16_t output_len) {
    return hid_script(hid_script::mode::chunked, silent, output_len);
}

// Answers only the capabilities query, with all report lengths zero.
scripted_device::script disk_token() {
    return [](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{test::caps_answer(0, 0, 0)};
        return std::vector<msg_bytes>{};
    };
}

struct listing {
    std::vector<std::string> paths;
    std::vector<std::string> classes;
    std::vector<int32_t> states;
};

// Walks the list with a cursor from first to next, recording path, class and state in list order.
listing list_of(device_manager &m) {
    listing l;
    mk_node *cursor = nullptr;
    for (device_base *d = m.first(&cursor); d != nullptr; d = m.next(&cursor)) {
        l.paths.push_back(d->get_path());
        l.classes.push_back(d->class_name());
        l.states.push_back(d->get_state());
    }
    return l;
}

class ManagerTest : public test::inproc_fixture {};

struct class_case {
    int output_len;  // -1: capabilities cannot be read
    uint16_t input_len;
    uint16_t feature_len;
    const char *expected;
};

// Answers the capabilities query with the case's report lengths.
scripted_device::script caps_token(const class_case &c) {
    // Reached only for non-negative output lengths, so the cast to 16 bits keeps the value.
    return [c](const msg_bytes &m) {
        if (m[0] == test::bus_get_caps)
            return std::vector<msg_bytes>{
                test::caps_answer(static_cast<uint16_t>(c.output_len), c.input_len, c.feature_len)};
        return std::vector<msg_bytes>{};
    };
}

class ClassChoice : public ManagerTest, public ::testing::WithParamInterface<class_case> {};

// The class follows what the interface offers: whole frames, chunks read
// as input reports, or chunks polled as feature reports when it sends no
// input reports.
TEST_P(ClassChoice, ByWhatTheInterfaceOffers) {
    const class_case &c = GetParam();
    // A negative output length makes the script answer every message with one empty message, so
    // the capabilities cannot be read.
    scripted_device::script s =
        c.output_len < 0
            ? scripted_device::script([](const msg_bytes &) { return std::vector<msg_bytes>{msg_bytes{}}; })
            : caps_token(c);
    scripted_device token(devices(), hid_name, s);
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 1u);
    ASSERT_NE(m.get_device(0), nullptr);
    EXPECT_STREQ(m.get_device(0)->class_name(), c.expected);
    EXPECT_STREQ(m.get_device(0)->get_path(), hid_name);
    EXPECT_EQ(m.get_device(0)->get_state(), device_added);
}

// Full-frame output of 1093 with no feature report gives device_winhid; no input reports with a
// feature report gives device_winhid_ctrl_io. For example, {65, 0, 65} is ctrl_io, but {65, 0, 0}
// lacks the feature report and falls to device_winhid_hs, as do unreadable capabilities.
INSTANTIATE_TEST_SUITE_P(Table, ClassChoice,
                         ::testing::Values(class_case{1093, 1093, 0, "device_winhid"},
                                           class_case{65, 65, 65, "device_winhid_hs"},
                                           class_case{65, 0, 65, "device_winhid_ctrl_io"},
                                           class_case{64, 0, 65, "device_winhid_ctrl_io"},
                                           class_case{65, 0, 0, "device_winhid_hs"},
                                           class_case{64, 64, 65, "device_winhid_hs"},
                                           class_case{1092, 1092, 65, "device_winhid_hs"},
                                           class_case{-1, 0, 0, "device_winhid_hs"}),
                         [](const auto &i) {
                             // Builds the suffix from the lengths, e.g. output65_input0_feature65,
                             // which keeps each case's name distinct and readable.
                             return i.param.output_len < 0
                                        ? std::string("no_caps")
                                        : "output" + std::to_string(i.param.output_len) + "_input" +
                                              std::to_string(i.param.input_len) + "_feature" +
                                              std::to_string(i.param.feature_len);
                         });

TEST_F(ManagerTest, HidDevicesComeBeforeDiskDevices) {
    // The disk is added first and sorts first, yet the manager lists the HID first.
    scripted_device disk(devices(), disk_name, disk_token());
    scripted_device hid(devices(), hid_name, hid_token(65));
    device_manager m;
    EXPECT_EQ(m.refresh(device_filter_default), 2u);
    listing l = list_of(m);
    EXPECT_EQ(l.paths, (std::vector<std::string>{hid_name, disk_name}));
    EXPECT_EQ(l.classes, (std::vector<std::string>{"device_winhid_hs", "device_winscsi"}));
    // The fixture cleared protected mode, so no pipe is used.
    EXPECT_FALSE(m.use_pipe());
}

TEST_F(ManagerTest, StatesAcrossRefreshUnplugAndPurge) {
    auto hid = std::make_unique<scripted_device>(devices(), hid_name, hid_token(65));
    scripted_device disk(devices(), disk_name, disk_token());
    device_manager m;
    // Set to 9 so the checks show that update writes both counts.
    size_t gone = 9, added = 9;
    // A first sighting marks each device as added; the result is the count now present.
    EXPECT_EQ(m.update(&gone, &added, device_filter_default), 2u);
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(list_of(m).states, (std::vector<int32_t>{device_added, device_added}));

    EXPECT_EQ(m.refresh(device_filter_default), 2u);
    EXPECT_EQ(list_of(m).states, (std::vector<int32_t>{device_present, device_present}));
    // Index 0 is the HID, the device about to be unplugged.
    device_base *kept = m.get_device(0);

    hid->unplug();
    // The count drops to 1, but the unplugged device stays in the list as gone until purge.
    EXPECT_EQ(m.refresh(device_filter_default), 1u);
    EXPECT_EQ(list_of(m).states, (std::vector<int32_t>{device_gone, device_present}));
    EXPECT_TRUE(m.contains(kept));
    // Purge drops gone entries and returns 0.
    EXPECT_EQ(m.purge(), 0);
    EXPECT_FALSE(m.contains(kept));  // a caller's pointer is no longer listed
    EXPECT_EQ(list_of(m).paths, (std::vector<std::string>{disk_name}));

    hid.reset();
    // The old scripted device is destroyed before a new one is made under the same name.
    hid = std::make_unique<scripted_device>(devices(), hid_name, hid_token(65));
    EXPECT_EQ(m.refresh(device_filter_default), 2u);
    listing l = list_of(m);
    // A replugged token is a new object, listed after those already there.
    EXPECT_EQ(l.paths, (std::vector<std::string>{disk_name, hid_name}));
    EXPECT_EQ(l.states, (std::vector<int32_t>{device_present, device_added}));
}

struct filter_case {
    const char *filter;
    std::vector<std::string> expected;
};

class FilterListing : public ManagerTest, public ::testing::WithParamInterface<filter_case> {};

TEST_P(FilterListing, WhatIsEnumerated) {
    const filter_case &c = GetParam();
    scripted_device disk(devices(), disk_name, disk_token());
    scripted_device hid(devices(), hid_name, hid_token(65));
    device_manager m;
    // The default filter first lists both devices, so every row starts from the same list.
    ASSERT_EQ(m.refresh(device_filter_default), 2u);
    // The result counts present devices; entries that no longer match stay listed as gone, which
    // is why only non-gone paths are compared.
    EXPECT_EQ(m.refresh(c.filter), c.expected.size());
    std::vector<std::string> present;
    listing l = list_of(m);
    for (size_t i = 0; i < l.paths.size(); ++i)
        if (l.states[i] != device_gone)
            present.push_back(l.paths[i]);
    EXPECT_EQ(present, c.expected);
}

// The third field is a '|'-separated HID list of at most 12 patterns, the first a disk match text.
// "zz" matches no disk; "r5" alone or an empty filter lists nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterListing,
    ::testing::Values(filter_case{"r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d", {hid_name, disk_name}},
                      // Two commas in a row: no HID list, disks only.
                      filter_case{"r5,,vid_7d3e&pid_4e9d", {disk_name}}, filter_case{"r5", {}},
                      filter_case{"", {}}, filter_case{"zz,x,vid_7d3e&pid_4e9d", {hid_name}},
                      filter_case{"r5,x,vid_0000", {disk_name}},
                      filter_case{"zz,x,vid_0000|pid_4e9d", {hid_name}},
                      // A thirteenth pattern is ignored.
                      filter_case{"zz,x,x0|x1|x2|x3|x4|x5|x6|x7|x8|x9|x10|x11|pid_4e9d", {}},
                      filter_case{"zz,x,x0|x1|x2|x3|x4|x5|x6|x7|x8|x9|x10|pid_4e9d", {hid_name}}),
    [](const auto &i) { return "filter" + std::to_string(i.index); });

TEST_F(ManagerTest, RemoveUnlinksAndDeletesOnlyListedNodes) {
    scripted_device disk(devices(), disk_name, disk_token());
    scripted_device hid(devices(), hid_name, hid_token(65));
    device_manager m;
    ASSERT_EQ(m.refresh(device_filter_default), 2u);
    mk_node *cursor = nullptr;
    device_base *first = m.first(&cursor);
    ASSERT_NE(first, nullptr);
    // Carries a listed device's pointer but is not a list node, so remove must refuse it.
    mk_node foreign;
    foreign.data = first;
    // A null node and a foreign node both return 1 and leave the device listed.
    EXPECT_EQ(m.remove(nullptr), 1);
    EXPECT_EQ(m.remove(&foreign), 1);
    EXPECT_TRUE(m.contains(first));
    EXPECT_EQ(m.remove(cursor), 0);
    EXPECT_FALSE(m.contains(first));
    EXPECT_EQ(m.get_count(), 1u);
    device_base *second = m.get_device(0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(m.remove_device(second), 0);
    // A second removal finds nothing and returns 1.
    EXPECT_EQ(m.remove_device(second), 1);
    EXPECT_EQ(m.get_count(), 0u);
}

// An I/O service stand-in answering enumerate with three disk paths.
std::vector<msg_bytes> iosvr_enumerate(const msg_bytes &req) {
    // Anything other than a 2096-byte request starting with "xbiq" gets one empty reply.
    msg_bytes reply(2096, 0);
    if (req.size() != 2096 || std::memcmp(req.data(), "xbiq", 4) != 0)
        return {msg_bytes{}};
    // Byte 8 carries 3, matching the three names written below.
    reply[8] = 3;
    const char *names[3] = {"usbstor#disk&ven_a&prod_r5&rev_1.00#p1",
                            "usbstor#disk&ven_a&prod_r5&rev_1.00#p2",
                            "usbstor#disk&ven_a&prod_r5&rev_1.00#p3"};
    for (int i = 0; i < 3; ++i)
        std::memcpy(reply.data() + 48 + 256 * i, names[i], std::strlen(names[i]));
    return {reply};
}

TEST_F(ManagerTest, ProtectedModeListsServicePathsAsPipeDevicesAfterHid) {
    scripted_device hid(devices(), hid_name, hid_token(65));
    scripted_device disk(devices(), disk_name, disk_token());
    std::unique_ptr<scripted_device> service = scripted_device::io_service(devices(), iosvr_enumerate);
    scripted_device &iosvr = *service;
    ::setenv("R5_PROTECTED_MODE", "1", 1);
    device_manager m;
    // 4 = the HID plus the service's three paths; the disk device is not enumerated directly.
    EXPECT_EQ(m.refresh(device_filter_default), 4u);
    EXPECT_TRUE(m.use_pipe());
    listing l = list_of(m);
    EXPECT_EQ(l.classes, (std::vector<std::string>{"device_winhid_hs", "device_winrpc", "device_winrpc",
                                                   "device_winrpc"}));
    EXPECT_EQ(l.paths[1], "usbstor#disk&ven_a&prod_r5&rev_1.00#p1");
    // The service was asked with the disk match text.
    std::vector<msg_bytes> asked = iosvr.received();
    ASSERT_FALSE(asked.empty());
    // Offset 16 of the first request holds "r5", the disk match text from the default filter.
    EXPECT_STREQ(reinterpret_cast<const char *>(asked[0].data() + 16), "r5");

    // The answer is kept: a changed environment is not consulted again.
    ::unsetenv("R5_PROTECTED_MODE");
    m.refresh(device_filter_default);
    // The protected-mode answer from the first refresh is kept.
    EXPECT_TRUE(m.use_pipe());
}

TEST_F(ManagerTest, OwnDiscoverersMakeTheirOneClass) {
    scripted_device disk(devices(), disk_name, disk_token());
    // Report length 1093, which the manager turns into device_winhid.
    scripted_device hid(devices(), hid_name, hid_token(1093));
    winhid_discover hids;
    windevice_discover disks;
    // The HID discoverer takes a match list, the disk one a match text.
    EXPECT_EQ(hids.refresh("x0|pid_4e9d"), 1u);
    EXPECT_EQ(disks.refresh("r5"), 1u);
    ASSERT_NE(hids.get_device(0), nullptr);
    ASSERT_NE(disks.get_device(0), nullptr);
    EXPECT_STREQ(hids.get_device(0)->class_name(), "device_winhid_hs");  // whatever the report length
    EXPECT_STREQ(disks.get_device(0)->class_name(), "device_winscsi");
    EXPECT_EQ(hids.refresh(""), 0u);
    EXPECT_EQ(disks.refresh(""), 0u);
    // An index beyond the new count gives null.
    EXPECT_EQ(hids.get_device(0), nullptr);  // beyond the new count
    mk_node *cursor = nullptr;
    device_base *kept = hids.first(&cursor);
    ASSERT_NE(kept, nullptr);
    // The device stays listed, marked gone.
    EXPECT_EQ(kept->get_state(), device_gone);
}

TEST_F(ManagerTest, ProcessWideManagerIsOneObject) {
    // Each call returns the same reference.
    EXPECT_EQ(&the_device_manager(), &the_device_manager());
}

}  // namespace
}  // namespace r5
