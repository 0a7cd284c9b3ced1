// The refresh algorithm of device_discover (mark, add), walking with
// first/next and get_device, and purge, with a discoverer whose enumeration
// the test scripts.
#include <gtest/gtest.h>

#include "device/device_manager.h"

namespace r5 {
namespace {

// Drives device_discover through a subclass whose enumerate returns a scripted path list, so
// refresh and update can be checked for how they mark devices added, present or gone. Devices stay
// listed in order of first discovery until purge deletes the gone ones. get_device indexes only up
// to the count stored by the last refresh, while first/next walk every listed node with a cursor.
// The listed and states helpers take snapshots through first/next, and make_device supplies plain
// device_base objects for the paths.
class scripted_discover : public device_discover {
public:
    std::vector<std::string> paths;
    std::string last_filter;

    // Appends to out without clearing it and stops at discover_max_paths. The return value is the
    // size of out, duplicates included.
    size_t enumerate(const char *filter, std::vector<std::string> &out) override {
        last_filter = filter;
        for (const std::string &p : paths)
            if (out.size() < discover_max_paths)
                out.push_back(p);
        return out.size();
    }

    std::vector<std::string> listed() {
        std::vector<std::string> out;
        mk_node *cursor = nullptr;
        for (device_base *d = first(&cursor); d != nullptr; d = next(&cursor))
            out.push_back(d->get_path());
        return out;
    }
    std::vector<int32_t> states() {
        std::vector<int32_t> out;
        mk_node *cursor = nullptr;
        for (device_base *d = first(&cursor); d != nullptr; d = next(&cursor))
            out.push_back(d->get_state());
        return out;
    }

protected:
    device_base *make_device(const std::string &path) override { return new device_base(path.c_str()); }
};

using paths = std::vector<std::string>;
using states = std::vector<int32_t>;

// gone and added start at 9 so that the test can see update wrote them.
TEST(DiscoverUpdate, AddThenMarkPresentThenGone) {
    scripted_discover d;
    d.paths = {"a", "b"};
    size_t gone = 9, added = 9;
    EXPECT_EQ(d.update(&gone, &added, "filter-1"), 2u);
    EXPECT_EQ(d.last_filter, "filter-1");
    EXPECT_EQ(gone, 0u);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(d.listed(), (paths{"a", "b"}));
    EXPECT_EQ(d.states(), (states{device_added, device_added}));

    d.paths = {"b", "c"};
    // Against the list {a, b}, the scan {b, c} marks a gone, b present and c added, so one is gone
    // and one is added.
    EXPECT_EQ(d.update(&gone, &added, "f"), 2u);
    EXPECT_EQ(gone, 1u);
    EXPECT_EQ(added, 1u);
    // Order of first discovery is kept; "a" stays listed until purge.
    EXPECT_EQ(d.listed(), (paths{"a", "b", "c"}));
    EXPECT_EQ(d.states(), (states{device_gone, device_present, device_added}));
    EXPECT_EQ(d.get_count(), 3u);

    // Purge drops only "a", the gone device, and keeps the others in their order.
    EXPECT_EQ(d.purge(), 0);
    EXPECT_EQ(d.listed(), (paths{"b", "c"}));
}

TEST(DiscoverUpdate, PathReportedTwiceIsListedOnce) {
    scripted_discover d;
    d.paths = {"disk1", "disk1", "disk2"};
    size_t added = 0;
    // update returns the raw enumerated count of 3, while added and the list count "disk1" once.
    // Passing null for gone is allowed.
    EXPECT_EQ(d.update(nullptr, &added, "f"), 3u);
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(d.listed(), (paths{"disk1", "disk2"}));
}

TEST(DiscoverUpdate, ComparisonIsExactAndCaseSensitive) {
    scripted_discover d;
    d.paths = {"hid#abc"};
    d.refresh("f");
    d.paths = {"HID#abc"};
    size_t gone = 0, added = 0;
    // Paths differing only in case count as different devices, so the old one is marked gone and
    // the new one added.
    d.update(&gone, &added, "f");
    EXPECT_EQ(gone, 1u);
    EXPECT_EQ(added, 1u);
    EXPECT_EQ(d.listed(), (paths{"hid#abc", "HID#abc"}));
}

TEST(DiscoverUpdate, RefreshStoresCountAndGetDeviceHonoursIt) {
    scripted_discover d;
    d.paths = {"a", "b", "c"};
    EXPECT_EQ(d.refresh("f"), 3u);
    ASSERT_NE(d.get_device(2), nullptr);
    EXPECT_STREQ(d.get_device(0)->get_path(), "a");
    EXPECT_STREQ(d.get_device(2)->get_path(), "c");
    EXPECT_EQ(d.get_device(3), nullptr);

    d.paths = {"c"};
    // The stored count drops to 1 while three devices stay listed, so get_device(0) finds the gone
    // "a" and get_device(1) finds nothing.
    EXPECT_EQ(d.refresh("f"), 1u);
    EXPECT_EQ(d.get_count(), 3u);  // gone devices stay listed until purge
    EXPECT_STREQ(d.get_device(0)->get_path(), "a");
    EXPECT_EQ(d.get_device(1), nullptr);  // at or beyond count

    d.purge();
    EXPECT_EQ(d.get_count(), 1u);
    // After purge only "c" is listed, so index 0 now finds it.
    EXPECT_STREQ(d.get_device(0)->get_path(), "c");
}

TEST(DiscoverUpdate, EmptyListAnswersNone) {
    scripted_discover d;
    mk_node *cursor = nullptr;
    EXPECT_EQ(d.get_device(0), nullptr);
    EXPECT_EQ(d.first(&cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(d.next(&cursor), nullptr);
    // A null cursor pointer also gives nullptr rather than failing.
    EXPECT_EQ(d.next(nullptr), nullptr);
    EXPECT_EQ(d.get_count(), 0u);
    EXPECT_EQ(d.node_device(nullptr), nullptr);
    EXPECT_EQ(d.purge(), 0);
    EXPECT_EQ(d.remove(nullptr), 0);  // only the manager removes
}

TEST(DiscoverUpdate, NextStartsAtFirstAndStopsAtTheEnd) {
    scripted_discover d;
    d.paths = {"a", "b"};
    d.refresh("f");
    mk_node *cursor = nullptr;
    // next with a null cursor starts at the first device.
    device_base *x = d.next(&cursor);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->get_path(), "a");
    device_base *y = d.next(&cursor);
    ASSERT_NE(y, nullptr);
    EXPECT_STREQ(y->get_path(), "b");
    mk_node *at_end = cursor;
    EXPECT_EQ(d.next(&cursor), nullptr);
    EXPECT_EQ(cursor, at_end);  // unchanged at the end
    EXPECT_EQ(d.node_device(cursor), y);
}

TEST(DiscoverUpdate, PurgeDeletesEveryGoneDeviceWhereverItIs) {
    scripted_discover d;
    d.paths = {"a", "b", "c", "d", "e"};
    d.refresh("f");
    device_base *kept = d.get_device(1);
    d.paths = {"b", "d"};
    d.refresh("f");
    // Gone devices sit at the ends and between the present ones, so purge must remove them
    // wherever they are.
    EXPECT_EQ(d.states(), (states{device_gone, device_present, device_gone, device_present, device_gone}));
    d.purge();
    EXPECT_EQ(d.listed(), (paths{"b", "d"}));
    EXPECT_TRUE(d.contains(kept));
    // The command layer marks a lost device gone; purge then deletes it.
    kept->set_state(device_gone);
    d.purge();
    EXPECT_FALSE(d.contains(kept));
    EXPECT_EQ(d.listed(), (paths{"d"}));
}

TEST(DiscoverUpdate, NothingEnumeratedMarksEveryDeviceGone) {
    scripted_discover d;
    d.paths = {"a", "b"};
    d.refresh("f");
    d.paths = {};
    size_t gone = 0;
    // A null filter is recorded as an empty string and a null added pointer is allowed. With
    // nothing enumerated, every device is marked gone.
    EXPECT_EQ(d.update(&gone, nullptr, nullptr), 0u);
    EXPECT_EQ(d.last_filter, "");
    EXPECT_EQ(gone, 2u);
    EXPECT_EQ(d.states(), (states{device_gone, device_gone}));
}

TEST(DiscoverUpdate, AtMost32PathsAreTaken) {
    scripted_discover d;
    for (int i = 0; i < 40; ++i)
        d.paths.push_back("p" + std::to_string(i));
    // Of 40 paths only the first 32 are taken, and both refresh and get_count report 32.
    EXPECT_EQ(d.refresh("f"), 32u);
    EXPECT_EQ(d.get_count(), 32u);
}

}  // namespace
}  // namespace r5
