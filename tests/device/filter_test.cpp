// Splitting the device filter text into its fields.
#include <gtest/gtest.h>

#include "device/device_manager.h"

namespace r5 {
namespace {

// disk, second and hid are checked only when valid is true.
struct filter_case {
    const char *name;
    const char *text;
    bool valid;
    const char *disk;
    const char *second;
    std::vector<std::string> hid;
};

class FilterParse : public ::testing::TestWithParam<filter_case> {};

// Invalid cases check only the valid flag, because the other fields are not compared then.
TEST_P(FilterParse, Fields) {
    const filter_case &c = GetParam();
    device_filter f = parse_device_filter(c.text);
    EXPECT_EQ(f.valid, c.valid);
    if (!c.valid)
        return;
    EXPECT_EQ(f.disk_match, c.disk);
    EXPECT_EQ(f.second, c.second);
    EXPECT_EQ(f.hid_patterns, c.hid);
}

// A 64-character HID pattern is expected back as its first 63 characters (long63).
const std::string long64(64, 'x');
const std::string long63(63, 'x');
const std::string long_filter = "r5,x," + long64;

// At least two non-empty comma fields make a valid filter; empty fields are skipped and fields
// after the third are ignored. The third field splits on '|', skipping empty pieces and keeping at
// most 12 patterns.
INSTANTIATE_TEST_SUITE_P(
    Table, FilterParse,
    ::testing::Values(
        filter_case{"default",
                    "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d",
                    true,
                    "r5",
                    "vid_7d3e&pid_9b6a",
                    {"vid_7d3e&pid_4e9d"}},
        filter_case{"empty", "", false, "", "", {}}, filter_case{"null", nullptr, false, "", "", {}},
        filter_case{"one_field", "r5", false, "", "", {}},
        filter_case{"one_field_commas", ",,r5,,", false, "", "", {}},
        // Two commas in a row: the empty field is skipped, the HID list is empty.
        filter_case{"double_comma", "r5,,vid_7d3e&pid_9b6a", true, "r5", "vid_7d3e&pid_9b6a", {}},
        filter_case{"leading_commas", ",,,r5,second,hid_a", true, "r5", "second", {"hid_a"}},
        filter_case{"extra_fields_ignored", "a,b,c,d,e", true, "a", "b", {"c"}},
        filter_case{"two_patterns", "r5,x,vid_1|vid_2", true, "r5", "x", {"vid_1", "vid_2"}},
        filter_case{"pattern_runs", "r5,x,||vid_1|||vid_2|", true, "r5", "x", {"vid_1", "vid_2"}},
        filter_case{"thirteenth_pattern_ignored",
                    "r5,x,a|b|c|d|e|f|g|h|i|j|k|l|m",
                    true,
                    "r5",
                    "x",
                    {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
        filter_case{"field_cut_to_63", long_filter.c_str(), true, "r5", "x", {long63}}),
    [](const ::testing::TestParamInfo<filter_case> &i) { return std::string(i.param.name); });

// The filter text is shared global state: this test expects the default at its start, checks that
// setting copies at most 255 bytes and that null gives an empty text, and sets the default back
// for later tests.
TEST(FilterText, DefaultAndSetCutTo255Bytes) {
    EXPECT_STREQ(device_filter_text(), "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d");
    EXPECT_STREQ(device_filter_default, "r5,vid_7d3e&pid_9b6a,vid_7d3e&pid_4e9d");
    std::string longer(400, 'f');
    set_device_filter_text(longer.c_str());
    EXPECT_EQ(std::string(device_filter_text()), std::string(255, 'f'));
    set_device_filter_text(nullptr);
    EXPECT_STREQ(device_filter_text(), "");
    set_device_filter_text(device_filter_default);
    EXPECT_STREQ(device_filter_text(), device_filter_default);
}

}  // namespace
}  // namespace r5
