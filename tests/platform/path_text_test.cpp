// Path texts of real devices, their parsing, and the protected-mode answer.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/hidraw_port.h"
#include "platform/path_text.h"
#include "platform/protected_mode.h"

namespace r5::test {
namespace {

using namespace r5::platform;

TEST(PathText, HidPathsMatchTheTokenFilter) {
    // Vendor and product ids come out as four lowercase hex digits with zero padding, so 0x1
    // becomes 0001 and 0xABCD becomes abcd, and the node follows the second '#'.
    EXPECT_EQ(hid_path_text(0x7D3E, 0x4E9D, "/dev/hidraw3"), "hid#vid_7d3e&pid_4e9d#/dev/hidraw3");
    EXPECT_EQ(hid_path_text(0x1, 0xABCD, "/dev/hidraw10"), "hid#vid_0001&pid_abcd#/dev/hidraw10");
    // path_node gives back the node that went into the finished text.
    EXPECT_EQ(path_node("hid#vid_7d3e&pid_4e9d#/dev/hidraw3"), "/dev/hidraw3");
}

TEST(PathText, DiskPathsCarryCleanedFields) {
    struct row {
        std::string vendor, product, rev, expected;
    };
    // Traced from the rows: trailing spaces go, letters are lowered, and an inner space and each
    // of '#', '/', '&', '\' or a non-printable byte become '_'. So "\x01\xFFok" gives "__ok". The
    // product is cut to 16 characters ("LONGPRODUCTNAME-1234567" to "longproductname-") and the
    // revision to 4 ("12345" to "1234"). Empty fields still leave their "ven_", "prod_" and "rev_"
    // labels.
    const row rows[] = {
        {"Quibex  ", "R5 Token        ", "1.00", "usbstor#disk&ven_quibex&prod_r5_token&rev_1.00#/dev/sdb"},
        {"A#B/C&D\\", "x", "", "usbstor#disk&ven_a_b_c_d_&prod_x&rev_#/dev/sdb"},
        {"\x01\xFFok", "LONGPRODUCTNAME-1234567", "12345",
         "usbstor#disk&ven___ok&prod_longproductname-&rev_1234#/dev/sdb"},
        {"", "", "", "usbstor#disk&ven_&prod_&rev_#/dev/sdb"},
    };
    for (const row &r : rows) {
        const std::string p = disk_path_text(r.vendor, r.product, r.rev, "/dev/sdb");
        EXPECT_EQ(p, r.expected);
        EXPECT_EQ(path_node(p), "/dev/sdb");
        // Whatever the fields hold, the built text stays within path_text_max.
        EXPECT_LE(p.size(), path_text_max);
    }
}

TEST(PathText, NodeOnlyFromAPlainDevName) {
    // Each text must yield an empty node. Refused are a missing '#', an empty node, "/dev/" alone,
    // a ".." step, a subdirectory, a relative path, an uppercase name and a directory other than
    // /dev.
    const char *bad[] = {
        "",
        "no-hash",
        "hid#vid_7d3e#",
        "hid#vid_7d3e#/dev/",
        "hid#vid_7d3e#/dev/../etc/passwd",
        "hid#vid_7d3e#/dev/sub/dir",
        "hid#vid_7d3e#dev/sda",
        "hid#vid_7d3e#/dev/SDA",
        "hid#vid_7d3e#/tmp/sda",
    };
    for (const char *p : bad)
        EXPECT_EQ(path_node(p), "") << p;
}

TEST(PathText, LowerCaseAndPatternMatching) {
    // Only ASCII letters are lowered; the two non-ASCII bytes at the end pass through unchanged.
    EXPECT_EQ(lower_ascii("HID#VID_7D3E&Pid\xC3\x84"), "hid#vid_7d3e&pid\xC3\x84");
    EXPECT_TRUE(contains_any("hid#vid_7d3e&pid_4e9d#1", {"zzz", "pid_4e9d"}));
    // Matching is a case-sensitive substring test, and an empty pattern matches nothing, so it
    // cannot let every path through.
    EXPECT_FALSE(contains_any("hid#vid_7d3e&pid_4e9d#1", {"", "PID_4E9D"}));
    // With no patterns there is nothing to match, so the answer is false.
    EXPECT_FALSE(contains_any("anything", {}));
}

TEST(HidrawIds, ParsesTheHidIdLine) {
    struct row {
        std::string uevent;
        bool ok;
        unsigned vendor, product;
    };
    // The id fields are read as hex after the bus field. The first two rows show that letter case
    // does not matter and that a missing final newline is accepted. A field with more than eight
    // digits, a value above 0xFFFF, non-hex text or an empty field all make the parse fail.
    const row rows[] = {
        {"DRIVER=hid-generic\nHID_ID=0003:00007D3E:00004E9D\nHID_NAME=Token\n", true, 0x7D3E, 0x4E9D},
        {"HID_ID=0003:00001234:0000abcd", true, 0x1234, 0xABCD},
        {"HID_NAME=x\n", false, 0, 0},
        {"HID_ID=0003:00007D3E\n", false, 0, 0},
        {"HID_ID=0003:0001007D3E:00004E9D\n", false, 0, 0},  // too many digits
        {"HID_ID=0003:00017D3E:00004E9D\n", false, 0, 0},    // over 16 bits
        {"HID_ID=0003:zz:00004E9D\n", false, 0, 0},
        {"HID_ID=0003::00004E9D\n", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const row &r : rows) {
        // Both outputs start at 77 so the test can see that a failed parse leaves them untouched.
        unsigned v = 77;
        unsigned p = 77;
        EXPECT_EQ(hidraw::parse_hid_id(r.uevent, &v, &p), r.ok) << r.uevent;
        if (r.ok) {
            EXPECT_EQ(v, r.vendor);
            EXPECT_EQ(p, r.product);
        } else {
            EXPECT_EQ(v, 77u);
            EXPECT_EQ(p, 77u);
        }
    }
}

TEST(ProtectedMode, AnswersFromTheEnvironment) {
    struct row {
        const char *value;
        bool expected;
    };
    // Only the exact text "1" turns protected mode on; "11", "yes", an empty value and an unset
    // variable all answer false.
    const row rows[] = {{"1", true},    {"0", false},  {"", false},
                        {"yes", false}, {"11", false}, {nullptr, false}};
    for (const row &r : rows) {
        if (r.value != nullptr)
            setenv("R5_PROTECTED_MODE", r.value, 1);
        else
            unsetenv("R5_PROTECTED_MODE");
        // The answer starts as the opposite of the expected value, so the check proves the query
        // wrote it.
        bool answer = !r.expected;
        EXPECT_TRUE(protected_mode_query(&answer));
        EXPECT_EQ(answer, r.expected) << (r.value ? r.value : "(unset)");
    }
    unsetenv("R5_PROTECTED_MODE");
    // Without a place to put the answer, the query reports failure.
    EXPECT_FALSE(protected_mode_query(nullptr));
}

}  // namespace
}  // namespace r5::test
