// Whatever a page or a client sends, the service answers and keeps
// answering: every function with members of every wrong kind, and
// malformed HTTP.
#include "served_token.h"

namespace r5::test {

namespace {

// Each of these 31 names is combined with each of the 11 odd values, which gives 341 requests.
const char *const all_functions[] = {
    "QuibexGetLastError",
    "QuibexGetVersion",
    "QuibexFindDevice",
    "QuibexGetUID",
    "QuibexOpen",
    "QuibexClose",
    "QuibexChangePwd",
    "QuibexSHA1WithSeed",
    "QuibexGenResetPwdRequest",
    "QuibexResetPassword",
    "QuibexGenRandom",
    "QuibexReadSecureStorage",
    "QuibexWriteSecureStorage",
    "QuibexReadUserStorage",
    "QuibexWriteUserStorage",
    "QuibexDecrypt",
    "QuibexEncrypt",
    "QuibexPwdRetryCount",
    "QuibexGetOpenType",
    "QuibexGetRemarks",
    "QuibexGetCompanyName",
    "QuibexGetURL",
    "QuibexGetLabel",
    "QuibexSetSeedKey",
    "QuibexSetMainKey",
    "QuibexGenResetpwdResponse",
    "QuibexSetUserInfo",
    "QuibexUnlockPwd",
    "QuibexReadSecureStorageByAdmin",
    "QuibexWriteSecureStorageByAdmin",
    "QuibexGetMacAddr",
};

// Every request carries all of these members at once, each set to the same odd value, so a single
// request reaches whichever of them the function reads.
const char *const all_members[] = {
    "keyIndex",  "passWd",  "passWdType", "oldUpin", "newUpin",     "random",      "userInfo", "response",
    "inDataLen", "offset",  "inData",     "method",  "paddingType", "seedKey",     "mainKey",  "request",
    "SuperPin",  "UserPin", "openType",   "label",   "Url",         "companyName", "remarks",  "Tip",
};

// Builds null, a boolean, a negative number, large and fractional numbers, a short string of
// unusual bytes, a 3000-character string, three NUL bytes, an array and an object. The NUL string
// is built with an explicit length so that its bytes are kept rather than cut at the first NUL.
std::vector<Json::Value> odd_values() {
    Json::Value arr(Json::arrayValue);
    arr.append("x");
    Json::Value obj(Json::objectValue);
    obj["a"] = 1;
    return {Json::Value(),
            Json::Value(true),
            Json::Value(-1),
            Json::Value(4294967296.0),
            Json::Value(1e300),
            Json::Value(0.5),
            Json::Value("\xFF\xFE\x80"),
            Json::Value(std::string(3000, 'A')),
            Json::Value(std::string("\0\0\0", 3)),
            arr,
            obj};
}

}  // namespace

// The token is listed and opened with the user PIN first, so every call runs with a known UID
// against an opened token.
TEST_F(served_token, EveryFunctionWithOddMembers) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    std::vector<Json::Value> values = odd_values();
    for (const char *fn : all_functions) {
        for (const auto &v : values) {
            // Builds a fresh request for each pair of function and value, holding the function
            // name and the token's UID.
            Json::Value r = with_uid(fn);
            for (const char *m : all_members)
                r[m] = v;
            // Only the function name is checked, so the test passes whatever status or data comes
            // back, as long as there is a reply that names the call.
            std::string reply = call(r);
            // Every reply names its function (an over-long text gets one too).
            EXPECT_NE(reply.find(std::string("\"function\" : \"") + fn + "\""), std::string::npos)
                << fn << " with " << v.toStyledString().substr(0, 80) << ": " << reply.substr(0, 200);
        }
    }
    // A final exact comparison of the version reply shows that the service still answers normally
    // after all the odd requests.
    EXPECT_EQ(call(req("QuibexGetVersion")), (styled({{"errorCode", "0"},
                                                      {"function", jstr("QuibexGetVersion")},
                                                      {"outData", jstr("1.0.0.0")},
                                                      {"rtn", "0"}})));
}

TEST_F(served_token, MalformedHttpLeavesTheServiceRunning) {
    start_service(false);
    const std::string version = "{\"function\":\"QuibexGetVersion\"}";
    const std::string expected = styled({{"errorCode", "0"},
                                         {"function", jstr("QuibexGetVersion")},
                                         {"outData", jstr("1.0.0.0")},
                                         {"rtn", "0"}});
    // Built with an explicit length so that the leading NUL byte and the bytes after it stay in
    // the body, which a plain character-pointer constructor would cut off.
    std::string binary_json = std::string("json=") + std::string("\x00\xFF{\"function\":\x01", 16);
    // Covers a bad request line, an unknown HTTP version, an over-long path and header, an invalid
    // chunk size and a huge one, negative and overflowing Content-Length values, a binary body, an
    // unsupported encoding, an unknown method and broken percent escapes.
    const std::vector<std::string> requests = {
        "garbage\r\n\r\n",
        "GET / HTTP/9.9\r\nConnection: close\r\n\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'h') + "\r\nConnection: close\r\n\r\n",
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: "
        "chunked\r\n\r\nFFFFFFFFFFFFFFFF\r\n",
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nContent-Length: -1\r\n\r\n",
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nContent-Length: " +
            std::to_string(binary_json.size()) + "\r\n\r\n" + binary_json,
        "POST /R5_Client HTTP/1.1\r\nConnection: close\r\nContent-Encoding: gzip\r\nContent-Length: "
        "9\r\n\r\njson=junk",
        "BREW /R5_Client HTTP/1.1\r\nConnection: close\r\n\r\n",
        "GET /%ZZ%00%2F..%2F HTTP/1.1\r\nConnection: close\r\n\r\n",
    };
    // After each malformed request, an ordinary POST must return the exact version reply. ASSERT
    // stops at the first request that breaks the service and reports its first 80 characters.
    for (const auto &r : requests) {
        raw_http(port_, r);
        ASSERT_EQ(post_json(port_, version), expected) << r.substr(0, 80);
    }
}

}  // namespace r5::test
