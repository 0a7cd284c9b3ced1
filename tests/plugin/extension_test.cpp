// The host's rules on the token's application extended value: digest and
// ciphers refused when it is 0 or 255, administrator storage access unless
// it is exactly 1.
#include <ostream>

#include "served_token.h"

namespace r5::test {

namespace {

// The status expected for every refused operation.
constexpr uint32_t st_ext_refused = 0x0B000033;

struct extension_case {
    const char *value;
    bool digest_and_ciphers_allowed;
    bool admin_storage_allowed;
};

// Lets gtest print a case by its value text.
void PrintTo(const extension_case &c, std::ostream *os) { *os << c.value; }

class extended_value : public served_token, public ::testing::WithParamInterface<extension_case> {
protected:
    // Each case starts the token with --app-extended followed by its value.
    std::vector<std::string> token_args() const override { return {"--app-extended", GetParam().value}; }
};

}  // namespace

TEST_P(extended_value, GatesOperations) {
    const extension_case &c = GetParam();
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);

    Json::Value digest = with_uid("QuibexSHA1WithSeed");
    digest["random"] = b64("abc");
    Json::Value enc = with_uid("QuibexEncrypt");
    enc["method"] = 1025;
    enc["paddingType"] = 1;
    enc["inData"] = "abc";
    Json::Value dec = with_uid("QuibexDecrypt");
    dec["method"] = 1025;
    dec["paddingType"] = 1;
    dec["inData"] = b64(std::string(16, 'x'));
    // When refused, each call must answer with exactly the refusal status, and the last-error
    // query must then report the same status. When allowed, only the refusal is ruled out, so
    // other failures still pass.
    for (Json::Value *r : {&digest, &enc, &dec}) {
        std::string fn = (*r)["function"].asString();
        if (c.digest_and_ciphers_allowed) {
            EXPECT_NE(status_of(*r), st_ext_refused) << fn;
        } else {
            EXPECT_EQ(call(*r), status_reply(fn, st_ext_refused)) << fn;
            EXPECT_EQ(call(with_uid("QuibexGetLastError")),
                      status_reply("QuibexGetLastError", st_ext_refused));
        }
    }

    // The storage calls are made in a session opened with the administrator PIN.
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value read = with_uid("QuibexReadSecureStorageByAdmin");
    read["offset"] = 0;
    read["inDataLen"] = 16;
    Json::Value write = with_uid("QuibexWriteSecureStorageByAdmin");
    write["offset"] = 0;
    write["inData"] = b64(std::string(16, 'w'));
    for (Json::Value *r : {&read, &write}) {
        std::string fn = (*r)["function"].asString();
        if (c.admin_storage_allowed) {
            // Allowed storage access must succeed outright with status 0.
            EXPECT_EQ(status_of(*r), 0u) << fn;
        } else {
            EXPECT_EQ(call(*r), status_reply(fn, st_ext_refused)) << fn;
            EXPECT_EQ(call(with_uid("QuibexGetLastError")),
                      status_reply("QuibexGetLastError", st_ext_refused));
        }
    }
}

// Value 1 allows everything, 2 allows digest and ciphers but not administrator storage, and 0 and
// 255 refuse both.
INSTANTIATE_TEST_SUITE_P(Values, extended_value,
                         ::testing::Values(extension_case{"1", true, true}, extension_case{"2", true, false},
                                           extension_case{"0", false, false},
                                           extension_case{"255", false, false}),
                         [](const ::testing::TestParamInfo<extension_case> &case_info) {
                             // Case names become "value1", "value255" and so on, which stay valid
                             // test names because the values are digits.
                             return std::string("value") + case_info.param.value;
                         });

}  // namespace r5::test
