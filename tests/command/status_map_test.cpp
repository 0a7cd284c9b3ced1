// Status-word mapping, the PIN status rule and the run-result rule, without
// a device. Built into both variants; the host variant maps five more words.
#include <gtest/gtest.h>

#include "command/exchange.h"
#include "command/status.h"

namespace {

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
    for (const sw_row &r : rows)
        EXPECT_EQ(r.status, r5::map_status_word(r.sw)) << std::hex << r.sw;
}

TEST(StatusMap, LayerWordsAndUnknownWordsFail) {
    for (uint32_t sw : {0x8001u, 0x8002u, 0x8003u, 0x8004u, 0x8005u, 0x6D00u, 0x63C2u, 0u, 0xFFFFu})
        EXPECT_EQ(0x0A000001u, r5::map_status_word(sw)) << std::hex << sw;
}

TEST(StatusMap, HostOnlyWords) {
    const sw_row rows[] = {
        {0x6F0D, 0x0B000039}, {0x6F0C, 0x0B000040}, {0x6F09, 0x0C000001},
        {0x6F0A, 0x0C000002}, {0x6F0B, 0x0C000003},
    };
    for (const sw_row &r : rows) {
#ifdef R5_HOST_BUILD
        EXPECT_EQ(r.status, r5::map_status_word(r.sw)) << std::hex << r.sw;
#else
        EXPECT_EQ(0x0A000001u, r5::map_status_word(r.sw)) << std::hex << r.sw;
#endif
    }
}

class LayerWord : public ::testing::Test {
protected:
    void SetUp() override { saved_ = r5::gm_layer().last_status_word; }
    void TearDown() override { r5::gm_layer().last_status_word = saved_; }
    uint32_t saved_ = 0;
};

TEST_F(LayerWord, PinStatusRule) {
    struct row {
        uint32_t sw;
        uint32_t status;
        uint32_t retries;  // expected retries output; 99 when left untouched
    };
    const row rows[] = {
        {0x63C2, 0x0A000024, 2}, {0x63C0, 0x0A000025, 0}, {0x63CF, 0x0A000024, 15},
        {0x6983, 0x0A000025, 99}, {0x6D00, 0x0A000001, 99}, {0x6982, 0x0A00002D, 99},
    };
    for (const row &r : rows) {
        r5::gm_layer().last_status_word = r.sw;
        uint32_t retries = 99;
        EXPECT_EQ(r.status, r5::pin_status(r5::run_bad_status, &retries)) << std::hex << r.sw;
        EXPECT_EQ(r.retries, retries) << std::hex << r.sw;
    }
}

TEST_F(LayerWord, WrongReplyLengthUnder9000IsAFailure) {
    r5::gm_layer().last_status_word = 0x9000;
    EXPECT_EQ(r5::status_bad_reply_length, r5::run_status(r5::run_bad_length));
    EXPECT_NE(0u, r5::run_status(r5::run_bad_length));
    EXPECT_EQ(0u, r5::run_status(r5::run_ok));
    r5::gm_layer().last_status_word = 0x6A88;
    EXPECT_EQ(0x0A00002Eu, r5::run_status(r5::run_bad_status));
    r5::gm_layer().last_status_word = 0x8004;
    EXPECT_EQ(0x0A000001u, r5::run_status(r5::run_exchange_failed));
}

}  // namespace
