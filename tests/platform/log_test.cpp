// The diagnostics switch and its lines: the R5_DEBUG levels, nothing
// evaluated while off, the line shape, and hex dumps with masked ranges.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"

namespace r5::logging {
namespace {

// SetUp saves the level and captures each line. TearDown removes the sink and mask hook and
// restores the level, so tests that change these do not leak into others.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = level();
        set_sink([this](const std::string &line) { lines_.push_back(line); });
    }
    void TearDown() override {
        set_sink(nullptr);
        set_mask_hook(nullptr);
        set_level(saved_);
    }

    std::vector<std::string> lines_;
    int saved_ = 0;
};

TEST_F(LogTest, LevelComesFromTheEnvironmentOnce) {
    struct row {
        const char *value;  // null: unset
        int level;
    };
    // Non-numeric text such as "yes" counts as 1, a leading number wins over trailing text, values
    // above the top level become level_max, and negative values become 0.
    const row rows[] = {{nullptr, 0}, {"", 0},   {"0", 0},          {"1", 1}, {"2", 2},
                        {"yes", 1},   {"1x", 1}, {"99", level_max}, {"-3", 0}};
    const char *before = std::getenv("R5_DEBUG");
    const std::string kept = before != nullptr ? before : "";
    for (const row &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        if (r.value != nullptr)
            setenv("R5_DEBUG", r.value, 1);
        else
            unsetenv("R5_DEBUG");
        // Resetting to level_unread makes the next level() read R5_DEBUG again. The change to "3"
        // below must then be ignored, since the value is read once.
        current_level.store(level_unread);
        EXPECT_EQ(level(), r.level);
        setenv("R5_DEBUG", "3", 1);
        EXPECT_EQ(level(), r.level) << "read once";
    }
    if (before != nullptr)
        setenv("R5_DEBUG", kept.c_str(), 1);
    else
        unsetenv("R5_DEBUG");
}

TEST_F(LogTest, DisabledLinesEvaluateNothing) {
    int evaluated = 0;
    auto reason = [&evaluated] {
        ++evaluated;
        return "the reason";
    };
    set_level(0);
    // At level 0, reason() must not run; a level-2 line at level 1 below must skip it too, which
    // leaves evaluated at 1.
    R5_LOG(1, "failed: %s", reason());
    R5_LOG_HEX(1, "frame", nullptr, 0, {{0, 1}});
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(lines_.empty());

    set_level(1);
    R5_LOG(1, "failed: %s", reason());
    R5_LOG(2, "trace: %s", reason());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(lines_, std::vector<std::string>{"r5: TestBody: failed: the reason"});
}

TEST_F(LogTest, LongTextIsCut) {
    set_level(1);
    const std::string long_text(3 * line_max, 'x');
    R5_LOG(1, "%s", long_text.c_str());
    ASSERT_EQ(lines_.size(), 1u);
    // The text after the "r5: TestBody: " prefix is cut to line_max characters.
    EXPECT_EQ(lines_[0], "r5: TestBody: " + std::string(line_max, 'x'));
}

TEST_F(LogTest, HexDumpMasksTheCallersAndTheHooksRanges) {
    set_level(2);
    std::vector<uint8_t> data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA0 + i);
    std::string seen_label;
    set_mask_hook(
        [&seen_label](const char *what, const uint8_t *, size_t len, std::vector<byte_range> &masked) {
            seen_label = what;
            // len - 2 = 18 with length 5 masks bytes 18 and 19 only. The caller's {1, 3} masks
            // bytes 1 to 3, giving the "**" seen in the dump.
            masked.push_back({len - 2, 5});  // runs past the end: only what is there is masked
        });
    R5_LOG_HEX(2, "command frame", data.data(), data.size(), {{1, 3}});
    EXPECT_EQ(seen_label, "command frame");
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "r5: TestBody: command frame (20 bytes)",
                          "r5: TestBody:   0000: a0 ** ** ** a4 a5 a6 a7 a8 a9 aa ab ac ad ae af",
                          "r5: TestBody:   0010: b0 b1 ** **",
                      }));
}

TEST_F(LogTest, HexDumpIsCutAndLevelOneShowsNoDump) {
    std::vector<uint8_t> big(dump_max + 100, 0x11);
    set_level(1);
    R5_LOG_HEX(2, "bulk", big.data(), big.size(), {});
    EXPECT_TRUE(lines_.empty());
    set_level(2);
    R5_LOG_HEX(2, "bulk", big.data(), big.size(), {});
    // There is one header line plus one line for every 16 bytes, up to dump_max; the last line
    // starts at offset 0ff0.
    ASSERT_EQ(lines_.size(), 1 + dump_max / 16);
    EXPECT_EQ(lines_[0], "r5: TestBody: bulk (" + std::to_string(big.size()) + " bytes, cut)");
    EXPECT_NE(lines_.back().find("  0ff0: 11"), std::string::npos) << lines_.back();
}

}  // namespace
}  // namespace r5::logging
