// Status-word mapping, the PIN status rule and the run-result rule, without
// a device. Built into both variants; the host variant maps five more words.
#include <gtest/gtest.h>

#include "command/exchange.h"
#include "command/status.h"
#include "command/status_words.h"

#include <cstring>
#include <set>

namespace {

// A status word and the status it is expected to map to.
struct sw_row {
    uint32_t sw;
    uint32_t status;
};

TEST(StatusMap, TokenStatusWords) {
    const sw_row rows[] = {
        {0x9000, 0},          {0x6581, 0x0A000002}, {0x6A86, 0x0A000002}, {0x6E00, 0x0A000002},
        {0x6700, 0x0A000010}, {0x6982, 0x0A00002D}, {0x6983, 0x0A000025}, {0x6984, 0x0A000011},
        {0x6A80, 0x0A000006}, {0x6A84, 0x0A000030}, {0x6A88, 0x0A00002E}, {0x6A8B, 0x0A00002E},
        {0x6A89, 0x0A00002C}, {0x6A8C, 0x0A00001B}, {0x6A95, 0x0A00001B}, {0x6A91, 0x0B000035},
        {0x6A94, 0x0B000035}, {0x6A92, 0x0A00002F}, {0x6A93, 0x0A000031}, {0x6A96, 0x0A00001C},
        {0x6A98, 0x0A00001A}, {0x6A9A, 0x0B000038}, {0x6B00, 0x0B000034}, {0x6E01, 0x0A000020},
        {0x6E02, 0x0B000036}, {0x6F01, 0x0B000039}, {0x6F02, 0x0B000040},
    };
    // The word is printed in hex in any failure message.
    for (const sw_row &r : rows)
        EXPECT_EQ(r.status, r5::map_status_word(r.sw)) << std::hex << r.sw;
}

TEST(StatusMap, LayerWordsAndUnknownWordsFail) {
    // Layer-range words 8001–8005, 6D00, a 63Cx word, 0 and FFFF all map to the generic
    // 0x0A000001.
    for (uint32_t sw : {0x8001u, 0x8002u, 0x8003u, 0x8004u, 0x8005u, 0x6D00u, 0x63C2u, 0u, 0xFFFFu})
        EXPECT_EQ(0x0A000001u, r5::map_status_word(sw)) << std::hex << sw;
}

TEST(StatusMap, HostOnlyWords) {
    const sw_row rows[] = {
        {0x6F0D, 0x0B000039}, {0x6F0C, 0x0B000040}, {0x6F09, 0x0C000001},
        {0x6F0A, 0x0C000002}, {0x6F0B, 0x0C000003},
    };
    // These five words map to their own statuses only when R5_HOST_BUILD is defined. Otherwise
    // they get the generic status.
    for (const sw_row &r : rows) {
#ifdef R5_HOST_BUILD
        EXPECT_EQ(r.status, r5::map_status_word(r.sw)) << std::hex << r.sw;
#else
        EXPECT_EQ(0x0A000001u, r5::map_status_word(r.sw)) << std::hex << r.sw;
#endif
    }
}

// Every row of the status-word table has a text and is the row its word
// finds (no row hidden behind an earlier one); the lookups give the row's
// status and text; words no row matches get the stated defaults.
TEST(StatusWordTable, EveryRowMapsAndHasAText) {
    size_t count = 0;
    // The table pointer comes back with its row count written through the argument.
    const r5::status_word_row *rows = r5::status_word_table(&count);
    ASSERT_GT(count, 30u);
    std::set<uint32_t> words;
    for (size_t i = 0; i < count; ++i) {
        const r5::status_word_row &row = rows[i];
        SCOPED_TRACE(testing::Message() << std::hex << row.word);
        ASSERT_NE(row.text, nullptr);
        EXPECT_GT(std::strlen(row.text), 3u);
        // A row's word may have no bits outside its own mask.
        EXPECT_EQ(row.word & row.mask, row.word);
        EXPECT_TRUE(words.insert(row.word).second) << "listed twice";
        // find_status_word must return this very row, so no earlier row's masked match hides it.
        EXPECT_EQ(&row, r5::find_status_word(row.word));
        EXPECT_EQ(row.status, r5::map_status_word(row.word));
        EXPECT_STREQ(row.text, r5::status_word_text(row.word));
    }
    // Words no row matches, including 0x19000 which is beyond 16 bits, give null, the default
    // status and the unknown text.
    for (uint32_t sw : {0x6D00u, 0x6A87u, 0x9001u, 0u, 0xFFFFu, 0x19000u}) {
        EXPECT_EQ(nullptr, r5::find_status_word(sw)) << std::hex << sw;
        EXPECT_EQ(r5::status_word_default, r5::map_status_word(sw)) << std::hex << sw;
        EXPECT_STREQ(r5::status_word_unknown_text, r5::status_word_text(sw)) << std::hex << sw;
    }
    EXPECT_EQ(0x0A000001u, r5::status_word_default);
}

TEST(StatusWordTable, FamilyRowCoversItsWords) {
    // One masked row, 0x63C0, covers all sixteen 63Cx words. map_status_word still gives the
    // generic status for all of them.
    for (uint32_t sw = 0x63C0; sw <= 0x63CF; ++sw) {
        const r5::status_word_row *row = r5::find_status_word(sw);
        ASSERT_NE(row, nullptr) << std::hex << sw;
        EXPECT_EQ(0x63C0, row->word);
        EXPECT_EQ(0x0A000001u, r5::map_status_word(sw));
    }
}

// A command as the exchange leaves it: its status word and result.
r5::gm_command exchanged(uint32_t sw, r5::exchange_result result = r5::exchange_result::done) {
    // Only the status word and result are set; the rest of the command keeps its defaults.
    r5::gm_command cmd;
    cmd.status_word = sw;
    cmd.result = result;
    return cmd;
}

TEST(CommandStatus, PinStatusRule) {
    struct row {
        uint32_t sw;
        uint32_t status;
        uint32_t retries;  // expected retries output; 99 when left untouched
    };
    // A 63Cx word writes its low nibble as the retry count: 63C2 gives 2 and 63CF gives 15. 63C0
    // gives 0 retries and the same locked status as 6983. Every other word leaves retries at 99.
    const row rows[] = {
        {0x63C2, 0x0A000024, 2},  {0x63C0, 0x0A000025, 0},  {0x63CF, 0x0A000024, 15},
        {0x6983, 0x0A000025, 99}, {0x6D00, 0x0A000001, 99}, {0x6982, 0x0A00002D, 99},
    };
    for (const row &r : rows) {
        uint32_t retries = 99;
        EXPECT_EQ(r.status, r5::pin_status(exchanged(r.sw), r5::run_result::bad_status, &retries))
            << std::hex << r.sw;
        EXPECT_EQ(r.retries, retries) << std::hex << r.sw;
    }
}

TEST(CommandStatus, WhatAFailedRunReports) {
    struct row {
        const char *what;
        uint32_t sw;
        r5::exchange_result exchange;
        r5::run_result run;
        uint32_t status;
    };
    // On a 9000 reply, bad_length yields status_bad_reply_length. A failed exchange reports by its
    // exchange result rather than its word: device_lost gives 0x0A000023, outcome_unknown gives
    // 0x0A000002 and the rest give 0x0A000001.
    const row rows[] = {
        {"ok", 0x9000, r5::exchange_result::done, r5::run_result::ok, 0},
        {"wrong length under 9000", 0x9000, r5::exchange_result::done, r5::run_result::bad_length,
         r5::status_bad_reply_length},
        {"token status", 0x6A88, r5::exchange_result::done, r5::run_result::bad_status, 0x0A00002E},
        {"receive failed after all tries", 0x8004, r5::exchange_result::transport_failed,
         r5::run_result::exchange_failed, 0x0A000001},
        {"short reply", 0x8005, r5::exchange_result::malformed, r5::run_result::exchange_failed, 0x0A000001},
        {"encoding failed", 0x8001, r5::exchange_result::encode_failed, r5::run_result::exchange_failed,
         0x0A000001},
        {"device lost", 0x8003, r5::exchange_result::device_lost, r5::run_result::exchange_failed,
         0x0A000023},
        {"device not listed", 0x8002, r5::exchange_result::device_lost, r5::run_result::exchange_failed,
         0x0A000023},
        {"sent once, reply lost", 0x8006, r5::exchange_result::outcome_unknown,
         r5::run_result::exchange_failed, 0x0A000002},
    };
    for (const row &r : rows) {
        const r5::gm_command cmd = exchanged(r.sw, r.exchange);
        EXPECT_EQ(r.status, r5::run_status(cmd, r.run)) << r.what;
        // outcome_unknown must be true exactly for rows whose status is 0x0A000002, and
        // device_removed exactly for rows whose status is 0x0A000023.
        EXPECT_EQ(r.status == 0x0A000002, r5::outcome_unknown(cmd, r.run)) << r.what;
        EXPECT_EQ(r.status == 0x0A000023, r5::device_removed(cmd, r.run)) << r.what;
    }
}

}  // namespace
