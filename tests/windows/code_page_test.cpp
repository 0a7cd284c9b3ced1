// Code-page conversion on MultiByteToWideChar / WideCharToMultiByte: exact
// bytes both ways for CP936, refusals instead of replacement characters, and
// which code pages are in effect.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "plugin/code_page.h"
#include "win_test_support.h"

namespace r5::test {
namespace {

using plugin::convert_text;

TEST(CodePage, Cp936RoundTripsExactBytes) {
    struct row {
        const char *utf8;
        const char *gbk;
    };
    const row rows[] = {
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xD6\xD0\xCE\xC4"},              // 中文
        {"R5 \xE6\xA0\x87\xE7\xAD\xBE-01", "R5 \xB1\xEA\xC7\xA9-01"},  // R5 标签-01
        {"plain ASCII ~!@#", "plain ASCII ~!@#"},
        {"", ""},
    };
    for (const row &r : rows) {
        // gbk starts non-empty to show a successful conversion replaces the output rather than
        // appending to it; the empty row shows empty input gives empty output.
        std::string gbk = "stale";
        ASSERT_TRUE(convert_text("UTF-8", "CP936", r.utf8, gbk)) << r.utf8;
        EXPECT_EQ(gbk, r.gbk);
        std::string back;
        ASSERT_TRUE(convert_text("CP936", "UTF-8", gbk, back));
        EXPECT_EQ(back, r.utf8);
    }
}

// Malformed input, characters with no form in the target page and unknown code page names all
// count as failure.
TEST(CodePage, RefusesWhatCannotConvertAndLeavesTheOutput) {
    struct row {
        const char *from;
        const char *to;
        std::string in;
    };
    const row rows[] = {
        {"UTF-8", "CP936", "bad \xC3\x28 utf-8"},
        {"UTF-8", "CP936", "\xF0\x9F\x98\x80"},  // an emoji has no GBK form
        {"UTF-8", "CP1252", "\xE4\xB8\xAD"},     // nor has 中 a CP1252 one
        {"CP936", "UTF-8", "\x81"},              // a lead byte without its trail
        {"UTF-8", "NO-SUCH-CODE-PAGE", "a"},
        {"CP99999", "UTF-8", "a"},
    };
    for (const row &r : rows) {
        // out keeps its earlier value whenever conversion fails.
        std::string out = "untouched";
        EXPECT_FALSE(convert_text(r.from, r.to, r.in, out)) << r.from << " -> " << r.to;
        EXPECT_EQ(out, "untouched");
    }
}

// Spellings differing in case, prefix or alias must all reach the same page and give the same two
// bytes.
TEST(CodePage, KnowsTheNamesIconvUses) {
    const std::string chinese = "\xE4\xB8\xAD";
    for (const char *name : {"CP936", "cp936", "GBK", "gb2312", "936", "WINDOWS-936"}) {
        std::string out;
        ASSERT_TRUE(convert_text("UTF-8", name, chinese, out)) << name;
        EXPECT_EQ(out, "\xD6\xD0") << name;
    }
    // A source name without the hyphen is accepted, and UTF-8 to UTF-8 copies the text unchanged.
    std::string same;
    EXPECT_TRUE(convert_text("utf8", "UTF-8", chinese, same));
    EXPECT_EQ(same, chinese);
}

// With both variables unset, the names are CP followed by the number from GetACP or GetOEMCP.
TEST(CodePage, SystemCodePagesUnlessTheEnvironmentNamesOthers) {
    wintest::set_env("R5_ANSI_CODEPAGE", nullptr);
    wintest::set_env("R5_OEM_CODEPAGE", nullptr);
    EXPECT_EQ(plugin::ansi_code_page(), "CP" + std::to_string(GetACP()));
    EXPECT_EQ(plugin::oem_code_page(), "CP" + std::to_string(GetOEMCP()));

    // Set to CP936, the variables make utf8_to_oem and ansi_to_utf8 use CP936 whatever the system
    // pages are.
    wintest::set_env("R5_ANSI_CODEPAGE", "CP936");
    wintest::set_env("R5_OEM_CODEPAGE", "CP936");
    std::string oem;
    ASSERT_TRUE(plugin::utf8_to_oem("\xE4\xB8\xAD\xE6\x96\x87", oem));
    EXPECT_EQ(oem, "\xD6\xD0\xCE\xC4");
    std::string utf8;
    ASSERT_TRUE(plugin::ansi_to_utf8("\xD6\xD0\xCE\xC4", utf8));
    EXPECT_EQ(utf8, "\xE4\xB8\xAD\xE6\x96\x87");
    // Cleared again so later tests see the system code pages.
    wintest::set_env("R5_ANSI_CODEPAGE", nullptr);
    wintest::set_env("R5_OEM_CODEPAGE", nullptr);
}

}  // namespace
}  // namespace r5::test
