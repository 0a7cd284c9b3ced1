// Report lengths read from HID report descriptors.
#include <gtest/gtest.h>

#include "platform/hid_descriptor.h"

namespace r5::test {
namespace {

using platform::hid_report_lengths;
using platform::parse_report_descriptor;
using desc = std::vector<uint8_t>;

// Vendor page, one application collection, 64-byte input and output
// reports without report ids: the shape of a chunked token.
const desc vendor_64 = {
    0x06, 0x00, 0xFF,                                      // usage page (vendor 0xFF00)
    0x09, 0x01,                                            // usage 1
    0xA1, 0x01,                                            // collection (application)
    0x09, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  // report size 8
    0x95, 0x40,                                            // report count 64
    0x81, 0x02,                                            // input
    0x09, 0x03, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,  // output
    0xC0,                                                                          // end collection
};

// The same with 1092-byte reports (two-byte report count): a whole-frame token.
const desc vendor_1092 = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x75, 0x08, 0x96, 0x44,
    0x04, 0x81, 0x02, 0x09, 0x03, 0x75, 0x08, 0x96, 0x44, 0x04, 0x91, 0x02, 0xC0,
};

// Boot keyboard: 8-byte input, 5 LED bits plus 3 padding bits of output.
const desc keyboard = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};

// Numbered reports: id 1 has 8 output bytes, id 2 has 32 and a 16-byte
// feature report; inputs only on id 1 (4 bytes).
const desc numbered = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02,
    0x95, 0x04, 0x81, 0x02, 0x85, 0x02, 0x95, 0x20, 0x91, 0x02, 0x95, 0x10, 0xB1, 0x02, 0xC0,
};

// Push and pop restore the report size and count; a long item is skipped.
const desc push_pop = {
    0x75, 0x08, 0x95, 0x04,        // 4 bytes
    0xA4,                          // push
    0x95, 0x40,                    // 64 bytes
    0x91, 0x02,                    // output of 64 bytes
    0xB4,                          // pop: 4 bytes again
    0xFE, 0x02, 0x10, 0xAA, 0xBB,  // long item with 2 data bytes
    0x91, 0x02,                    // output of 4 more bytes, same report
    0xB1, 0x02,                    // feature of 4 bytes
};

TEST(HidDescriptor, LengthsOfWellFormedDescriptors) {
    struct row {
        const char *what;
        desc d;
        size_t input, output, feature;
        bool numbered;
    };
    const row rows[] = {
        {"vendor 64", vendor_64, 65, 65, 0, false}, {"vendor 1092", vendor_1092, 1093, 1093, 0, false},
        {"keyboard", keyboard, 9, 2, 0, false},     {"numbered", numbered, 5, 33, 17, true},
        {"push/pop", push_pop, 0, 69, 5, false},    {"empty", {}, 0, 0, 0, false},
    };
    for (const row &r : rows) {
        hid_report_lengths got;
        ASSERT_TRUE(parse_report_descriptor(r.d.data(), r.d.size(), &got)) << r.what;
        EXPECT_EQ(got.input, r.input) << r.what;
        EXPECT_EQ(got.output, r.output) << r.what;
        EXPECT_EQ(got.feature, r.feature) << r.what;
        EXPECT_EQ(got.numbered, r.numbered) << r.what;
    }
}

TEST(HidDescriptor, RefusesMalformedDescriptors) {
    desc too_deep;
    for (size_t i = 0; i <= platform::hid_push_depth_max; ++i)
        too_deep.push_back(0xA4);
    const struct {
        const char *what;
        desc d;
    } rows[] = {
        {"item cut short", {0x75, 0x08, 0x96, 0x44}},
        {"four-byte item cut short", {0x97, 0x01, 0x00, 0x00}},
        {"long item cut short", {0xFE, 0x05, 0x10, 0x00}},
        {"long item header cut short", {0xFE, 0x01}},
        {"report id 0", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02}},
        {"report id over 255", {0x86, 0x00, 0x01}},
        {"pop without push", {0xB4}},
        {"push too deep", too_deep},
        {"huge report", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x91, 0x02}},
        {"report grown past the limit", {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x91, 0x02, 0x95, 0x01, 0x91, 0x02}},
        {"descriptor over the limit", desc(platform::hid_descriptor_max + 1, 0x00)},
    };
    for (const auto &r : rows) {
        hid_report_lengths got;
        got.output = 1234;
        EXPECT_FALSE(parse_report_descriptor(r.d.data(), r.d.size(), &got)) << r.what;
        EXPECT_EQ(got.output, 1234u) << r.what << ": output changed on failure";
    }
    hid_report_lengths got;
    EXPECT_FALSE(parse_report_descriptor(nullptr, 4, &got));
    EXPECT_FALSE(parse_report_descriptor(vendor_64.data(), vendor_64.size(), nullptr));
}

TEST(HidDescriptor, LargestReportFillsTheLimitExactly) {
    // 65535 one-byte fields: exactly the largest report accepted.
    const desc d = {0x75, 0x08, 0x96, 0xFF, 0xFF, 0x91, 0x02};
    hid_report_lengths got;
    ASSERT_TRUE(parse_report_descriptor(d.data(), d.size(), &got));
    EXPECT_EQ(got.output, platform::hid_report_bytes_max + 1);
}

}  // namespace
}  // namespace r5::test
