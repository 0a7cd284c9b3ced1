// The formats of diagnostics lines: the C99 length modifiers that the
// device and command layers print sizes and counters with come out as
// numbers on every platform (the Windows runtime's own printf knows no %zu).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log.h"

namespace r5::logging {
namespace {

TEST(LogFormat, SizesAndLongCountersPrintAsNumbers) {
    const int saved = level();
    std::vector<std::string> lines;
    set_sink([&lines](const std::string &line) { lines.push_back(line); });
    set_level(1);
    const size_t size = 4096;
    const unsigned long long big = 1234567890123ULL;
    const uint32_t word = 0x6A82;
    R5_LOG(1, "size %zu, count %llu, word %04X, text %s", size, big, word, "end");
    set_sink(nullptr);
    set_level(saved);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "r5: TestBody: size 4096, count 1234567890123, word 6A82, text end");
}

}  // namespace
}  // namespace r5::logging
