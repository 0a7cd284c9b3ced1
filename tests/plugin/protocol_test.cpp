// The JSON protocol through the running service and a virtual token: every
// function of the table on its main path and its errors, handle resolution
// and the host's own rules.
#include <net/if.h>
#include <openssl/evp.h>

#include <fstream>

#include "served_token.h"

namespace r5::test {

namespace {

// Builds n consecutive byte values starting at first. For example, key_bytes(0x20, 32) gives the
// bytes 0x20 through 0x3F. The tests use these runs as the seed and keys the token is expected to
// hold, and as the keys they install.
std::string key_bytes(unsigned first, size_t n) {
    std::string k;
    for (size_t i = 0; i < n; ++i)
        k += static_cast<char>(first + i);
    return k;
}

// SM4-ECB under key with PKCS#7 padding when pad, computed with OpenSSL.
std::string sm4_ecb(const std::string &key, const std::string &plain, bool pad) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key length comes from the cipher, so key must hold at least 16 bytes. No IV is passed
    // because ECB uses none.
    EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, reinterpret_cast<const unsigned char *>(key.data()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    // Leaves room for one padding block past the input. With padding, 16-byte SM4 blocks add at
    // most 16 bytes, so a 3-byte input becomes 16 bytes.
    std::string out(plain.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(&out[0]), &n1,
                      reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
    // Final writes the padding block after the n1 bytes from Update. Without padding it adds
    // nothing for whole-block input.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data() + n1), &n2);
    EVP_CIPHER_CTX_free(ctx);
    // Trims to the bytes actually written, for example 32 for the 32-byte unpadded text used
    // below.
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

const std::string zhong_wen_utf8 = "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95";  // 中文测试
// These bytes are the same text in the encoding the service is expected to use for its OEM code
// page. The encryption test computes its expected ciphertext from these bytes, not from the UTF-8
// form.
const std::string zhong_wen_gbk = "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4";

}  // namespace

// Function names are matched exactly and case-sensitively. An unknown, unoffered or unparsable
// request gets an empty reply rather than a JSON error.
TEST_F(served_token, VersionAndUnknownFunctions) {
    start_service(false);
    EXPECT_EQ(
        call(req("QuibexGetVersion")),
        "{\n   \"errorCode\" : 0,\n   \"function\" : \"QuibexGetVersion\",\n   \"outData\" : \"1.0.0.0\",\n"
        "   \"rtn\" : 0\n}\n");
    EXPECT_EQ(call(req("quibexgetversion")), "");
    EXPECT_EQ(call(req("QuibexGetDeviceInfo")), "");  // not offered to pages
    EXPECT_EQ(call(req("QuibexWriteSectors")), "");
    // Non-JSON and empty bodies are posted directly, without req, and also get an empty reply.
    EXPECT_EQ(post_json(port_, "this is not json"), "");
    EXPECT_EQ(post_json(port_, ""), "");
    // Spaces around the name are removed.
    EXPECT_EQ(
        call(req(" QuibexFindDevice ")),
        (styled(
            {{"devCount", "1"}, {"errorCode", "0"}, {"function", jstr("QuibexFindDevice")}, {"rtn", "0"}})));
    // Closing with no token open at all succeeds.
    EXPECT_EQ(call(req("QuibexClose")), status_reply("QuibexClose", 0));
}

// A request finds its token in one of three ways: by 1-based index in QuibexGetUID, by keyUID, or
// by the first handle of the table when keyUID is absent.
TEST_F(served_token, ListingUidsAndResolution) {
    start_service(false);
    std::string uid = list_token();
    ASSERT_FALSE(uid.empty());
    Json::Value get = req("QuibexGetUID");
    get["keyIndex"] = 1;
    EXPECT_EQ(
        call(get),
        (styled(
            {{"errorCode", "0"}, {"function", jstr("QuibexGetUID")}, {"outData", jstr(uid)}, {"rtn", "0"}})));
    // Indexes start at 1, so 0 and -1 are rejected as parameters rather than as unknown handles.
    for (int index : {0, -1}) {
        get["keyIndex"] = index;
        EXPECT_EQ(call(get), status_reply("QuibexGetUID", st_invalid_param)) << index;
    }
    // With one token listed, index 2 passes the parameter check but names no entry, so it gets
    // invalid handle rather than invalid parameter.
    get["keyIndex"] = 2;
    EXPECT_EQ(call(get), status_reply("QuibexGetUID", st_invalid_handle));
    get["keyIndex"] = 4294967295u;  // past 2^31: a negative index to the export
    EXPECT_EQ(call(get), status_reply("QuibexGetUID", st_invalid_param));

    // A UID nobody lists resolves to no handle.
    Json::Value nobody = req("QuibexPwdRetryCount");
    nobody["keyUID"] = "NOT-A-TOKEN";
    nobody["passWdType"] = 1;
    EXPECT_EQ(call(nobody), status_reply("QuibexPwdRetryCount", st_invalid_handle));

    // A listed token that was never opened gets a handle by resolution:
    // device and application open, no PIN verified.
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    // 6 is the user PIN retry count the virtual token reports when no wrong PIN has been tried.
    // passWdType 1 is the type used with user_pin throughout.
    EXPECT_EQ(call(retry), (styled({{"errorCode", "0"},
                                    {"function", jstr("QuibexPwdRetryCount")},
                                    {"pwdRetryCount", "6"},
                                    {"rtn", "0"}})));
    // The last status reports that opening.
    EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", 0));

    // QuibexGetUID empties the table's handle; the next request resolves
    // again (the token's opening is used as it is) and QuibexGetLastError
    // reports that.
    get["keyIndex"] = 1;
    // The reply is ignored; only the effect on the table's handle matters here.
    call(get);
    EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", 0));
    // A request without "keyUID" uses the first handle of the table.
    retry.removeMember("keyUID");
    // status_of returns only the errorCode, which is enough here: success shows the fallback found
    // a handle.
    EXPECT_EQ(status_of(retry), 0u);
    // PIN-protected reads fail on a resolved handle.
    Json::Value read = with_uid("QuibexReadSecureStorage");
    read["inDataLen"] = 8;
    // This is the same status a refused record write gets later. Resolution verified no PIN, so
    // the secure area stays closed.
    EXPECT_EQ(status_of(read), 0x0A00002Du);
}

TEST_F(served_token, GetUidKeepsTheLogin) {
    // A page that polls the list and the UID to notice plugging must not
    // log its user out on every poll.
    start_service(false);
    list_token();
    // Opening with the user PIN logs in, so the secure read succeeds and serves as the login probe
    // on each poll.
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value read = with_uid("QuibexReadSecureStorage");
    read["offset"] = 0;
    read["inDataLen"] = 8;
    ASSERT_EQ(status_of(read), 0u);
    Json::Value get = req("QuibexGetUID");
    get["keyIndex"] = 1;
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_EQ(status_of(req("QuibexFindDevice")), 0u);
        ASSERT_EQ(status_of(get), 0u);
        EXPECT_EQ(status_of(read), 0u) << "poll " << poll;
        // QuibexGetUID must also leave no failed or reopened status behind as the last error.
        EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", 0));
    }
    // Closing still ends the login.
    ASSERT_EQ(status_of(with_uid("QuibexClose")), 0u);
    // After the close, QuibexGetUID lets the next request resolve again, which opens without a
    // PIN, so the read fails with the not-logged-in status.
    ASSERT_EQ(status_of(get), 0u);
    EXPECT_EQ(status_of(read), 0x0A00002Du);
}

TEST_F(served_token, OpeningWithPins) {
    start_service(false);
    list_token();
    // A wrong PIN fails the whole open, and its status becomes the last error.
    EXPECT_EQ(open("00000000", 1), st_pin_incorrect);
    EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", st_pin_incorrect));
    // The table keeps a handle whose device and application are closed.
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    EXPECT_EQ(call(retry), status_reply("QuibexPwdRetryCount", st_not_opened));
    Json::Value rnd = with_uid("QuibexGenRandom");
    rnd["inDataLen"] = 8;
    EXPECT_EQ(call(rnd), status_reply("QuibexGenRandom", st_not_opened));

    EXPECT_EQ(open(user_pin, 1), 0u);
    EXPECT_EQ(call(retry), (styled({{"errorCode", "0"},
                                    {"function", jstr("QuibexPwdRetryCount")},
                                    {"pwdRetryCount", "6"},
                                    {"rtn", "0"}})));
    // 255: no PIN step at all.
    EXPECT_EQ(open("anything", 255), 0u);
    // With type 255 the device and application are open, so random bytes work without any login.
    EXPECT_EQ(status_of(rnd), 0u);
    Json::Value bad = req("QuibexOpen");
    bad["keyUID"] = "NOT-A-TOKEN";
    bad["passWd"] = user_pin;
    bad["passWdType"] = 1;
    // An unlisted UID fails before any PIN check, so the open returns invalid handle rather than a
    // PIN error.
    EXPECT_EQ(call(bad), status_reply("QuibexOpen", st_invalid_handle));
    // Closing keeps the handle; operations then find the token closed.
    EXPECT_EQ(call(with_uid("QuibexClose")), status_reply("QuibexClose", 0));
    EXPECT_EQ(call(rnd), status_reply("QuibexGenRandom", st_not_opened));
}

TEST_F(served_token, UserAndSecureStorage) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value w = with_uid("QuibexWriteUserStorage");
    w["offset"] = 0;
    w["inData"] = b64("hello");
    EXPECT_EQ(call(w), status_reply("QuibexWriteUserStorage", 0));
    Json::Value r = with_uid("QuibexReadUserStorage");
    r["offset"] = 0;
    r["inDataLen"] = 5;
    // "aGVsbG8=" is the Base64 of "hello". Binary data travels Base64-encoded in both directions.
    EXPECT_EQ(call(r), (styled({{"errorCode", "0"},
                                {"function", jstr("QuibexReadUserStorage")},
                                {"outData", jstr("aGVsbG8=")},
                                {"rtn", "0"}})));
    // The length is cut to what remains of the area.
    r["offset"] = 8190;
    r["inDataLen"] = 10;
    Json::Value tail = call_json(r);
    EXPECT_EQ(tail["errorCode"].asUInt(), 0u);
    // The user area is 8192 bytes. Offset 8190 leaves 2 bytes, so a request for 10 yields 2, still
    // with success.
    EXPECT_EQ(unb64(tail["outData"].asString()).size(), 2u);

    Json::Value sw = with_uid("QuibexWriteSecureStorage");
    sw["offset"] = 3;
    sw["inData"] = b64("secret data");
    // Offset 3 is not aligned to any block, yet the read below recovers the exact bytes written.
    EXPECT_EQ(call(sw), status_reply("QuibexWriteSecureStorage", 0));
    Json::Value sr = with_uid("QuibexReadSecureStorage");
    sr["offset"] = 3;
    sr["inDataLen"] = 11;
    EXPECT_EQ(call(sr), (styled({{"errorCode", "0"},
                                 {"function", jstr("QuibexReadSecureStorage")},
                                 {"outData", jstr(b64("secret data"))},
                                 {"rtn", "0"}})));

    // The administrator sees what is stored, which is not the plain text.
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value ar = with_uid("QuibexReadSecureStorageByAdmin");
    ar["offset"] = 0;
    // 16 bytes cover offsets 0 to 15, which include the 11 bytes written at offset 3.
    ar["inDataLen"] = 16;
    Json::Value raw = call_json(ar);
    ASSERT_EQ(raw["errorCode"].asUInt(), 0u);
    std::string stored = unb64(raw["outData"].asString());
    EXPECT_EQ(stored.size(), 16u);
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    // Writing the stored bytes back unchanged through the administrator path must leave the user's
    // view intact, which the final read checks.
    Json::Value aw = with_uid("QuibexWriteSecureStorageByAdmin");
    aw["offset"] = 0;
    aw["inData"] = b64(stored);
    EXPECT_EQ(call(aw), status_reply("QuibexWriteSecureStorageByAdmin", 0));
    // Secure reads need the user login, so the user PIN is opened again before checking.
    ASSERT_EQ(open(user_pin, 1), 0u);
    EXPECT_EQ(call_json(sr)["outData"].asString(), b64("secret data"));
}

TEST_F(served_token, DigestRandomAndCiphers) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);

    Json::Value h = with_uid("QuibexSHA1WithSeed");
    // The digest is SHA-1 over the caller's bytes followed by the token's 32-byte seed, here the
    // bytes 0x20 to 0x3F.
    h["random"] = b64("abc");
    EXPECT_EQ(call(h), (styled({{"errorCode", "0"},
                                {"function", jstr("QuibexSHA1WithSeed")},
                                {"outData", jstr(b64(sha1("abc" + key_bytes(0x20, 32))))},
                                {"rtn", "0"}})));

    Json::Value rnd = with_uid("QuibexGenRandom");
    rnd["inDataLen"] = 16;
    Json::Value r1 = call_json(rnd), r2 = call_json(rnd);
    EXPECT_EQ(unb64(r1["outData"].asString()).size(), 16u);
    // Two 16-byte draws are only required to differ. Equal draws would be a chance of one in
    // 2^128.
    EXPECT_NE(r1["outData"], r2["outData"]);

    // SM4 ECB with padding over the text in the OEM code page.
    Json::Value enc = with_uid("QuibexEncrypt");
    // Method 1025 uses the token's SM4 key, here bytes 0 to 15, as the OpenSSL reference below
    // shows.
    enc["method"] = 1025;
    enc["paddingType"] = 1;
    // Encrypt takes plain text, not Base64, and converts it to the OEM code page first. Decrypt
    // converts its output back to UTF-8, as the check of plain shows.
    enc["inData"] = zhong_wen_utf8;
    std::string expected = sm4_ecb(key_bytes(0, 16), zhong_wen_gbk, true);
    EXPECT_EQ(call(enc), (styled({{"errorCode", "0"},
                                  {"function", jstr("QuibexEncrypt")},
                                  {"outData", jstr(b64(expected))},
                                  {"rtn", "0"}})));
    Json::Value dec = with_uid("QuibexDecrypt");
    dec["method"] = 1025;
    dec["paddingType"] = 1;
    dec["inData"] = b64(expected);
    Json::Value plain = call_json(dec);
    EXPECT_EQ(plain["errorCode"].asUInt(), 0u);
    EXPECT_EQ(plain["outData"].asString(), zhong_wen_utf8);

    // Without padding: whole blocks only, 16 for SM4.
    std::string text32 = "0123456789abcdef0123456789ABCDEF";
    enc["paddingType"] = 0;
    enc["inData"] = text32;
    Json::Value c32 = call_json(enc);
    ASSERT_EQ(c32["errorCode"].asUInt(), 0u);
    EXPECT_EQ(unb64(c32["outData"].asString()), sm4_ecb(key_bytes(0, 16), text32, false));
    dec["paddingType"] = 0;
    dec["inData"] = c32["outData"];
    EXPECT_EQ(call_json(dec)["outData"].asString(), text32);
    // 24 bytes are one and a half SM4 blocks, so unpadded decryption refuses them with a length
    // status. QuibexGetLastError then reports the same status.
    dec["inData"] = b64(std::string(24, 'x'));
    EXPECT_EQ(call(dec), status_reply("QuibexDecrypt", st_length));
    EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", st_length));
    // 20 bytes without padding is not a multiple of 16.
    enc["inData"] = std::string(20, 'a');
    EXPECT_EQ(call(enc), status_reply("QuibexEncrypt", st_length));
    // Other methods use 8-byte blocks for the rule.
    enc["method"] = 0x101;
    enc["inData"] = std::string(24, 'a');
    EXPECT_NE(status_of(enc), st_length);
}

TEST_F(served_token, UserInformationRecord) {
    start_service(false);
    list_token();
    // An empty record answers the token's own label.
    EXPECT_EQ(call(with_uid("QuibexGetLabel")), (styled({{"errorCode", "0"},
                                                         {"function", jstr("QuibexGetLabel")},
                                                         {"outData", jstr("R5 Virtual Token")},
                                                         {"rtn", "0"}})));
    // Without the administrator's PIN the record is refused, and the label
    // stays as it was.
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value refused = with_uid("QuibexSetUserInfo");
    refused["label"] = "Taken over";
    // The user login is not enough to write the record. The status matches the one for
    // PIN-protected reads without a login.
    EXPECT_EQ(status_of(refused), 0x0A00002Du);
    EXPECT_EQ(call_json(with_uid("QuibexGetLabel"))["outData"].asString(), "R5 Virtual Token");

    ASSERT_EQ(open(admin_pin, 0), 0u);
    const std::string company = "\xE5\x85\xAC\xE5\x8F\xB8";  // 公司
    const std::string remarks = "\xE5\xA4\x87\xE6\xB3\xA8 remarks";
    Json::Value set = with_uid("QuibexSetUserInfo");
    set["openType"] = 2;
    set["label"] = zhong_wen_utf8;
    set["Url"] = "https://example.com/a?b=1";
    set["companyName"] = company;
    set["remarks"] = remarks;
    set["Tip"] = "tip";
    // All five fields go in one request and are each read back below, including openType 2.
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", 0));

    EXPECT_EQ(call_json(with_uid("QuibexGetLabel"))["outData"].asString(), zhong_wen_utf8);
    EXPECT_EQ(call_json(with_uid("QuibexGetCompanyName"))["outData"].asString(), company);
    EXPECT_EQ(call_json(with_uid("QuibexGetRemarks"))["outData"].asString(), remarks);
    EXPECT_EQ(call(with_uid("QuibexGetURL")), (styled({{"errorCode", "0"},
                                                       {"function", jstr("QuibexGetURL")},
                                                       {"outData", jstr("https://example.com/a?b=1")},
                                                       {"rtn", "0"}})));
    EXPECT_EQ(
        call(with_uid("QuibexGetOpenType")),
        (styled(
            {{"errorCode", "0"}, {"function", jstr("QuibexGetOpenType")}, {"openType", "2"}, {"rtn", "0"}})));

    // Texts that do not fit or do not convert change nothing.
    Json::Value too_long = set;
    // 32 single-byte characters exceed the 31-byte label field.
    too_long["label"] = std::string(32, 'L');
    EXPECT_EQ(call(too_long), status_reply("QuibexSetUserInfo", st_length));
    Json::Value emoji = set;
    // A four-byte UTF-8 character has no form in the OEM code page, so conversion fails with
    // st_data.
    emoji["remarks"] = "\xF0\x9F\x98\x80";
    EXPECT_EQ(call(emoji), status_reply("QuibexSetUserInfo", st_data));
    Json::Value long_url = set;
    // 256 bytes is over the URL field's limit.
    long_url["Url"] = std::string(256, 'u');
    EXPECT_EQ(call(long_url), status_reply("QuibexSetUserInfo", st_length));
    // After the three refused writes, the earlier record must be unchanged.
    EXPECT_EQ(call_json(with_uid("QuibexGetLabel"))["outData"].asString(), zhong_wen_utf8);
    EXPECT_EQ(call_json(with_uid("QuibexGetRemarks"))["outData"].asString(), remarks);
}

TEST_F(served_token, PinChangeAndUnlock) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value change = with_uid("QuibexChangePwd");
    change["passWdType"] = 1;
    change["oldUpin"] = user_pin;
    change["newUpin"] = "11223344";
    EXPECT_EQ(call(change), status_reply("QuibexChangePwd", 0));
    // Opening with the new PIN proves the change reached the token.
    EXPECT_EQ(open("11223344", 1), 0u);
    change["oldUpin"] = "wrong";
    // The old PIN is checked, so a wrong one gives the PIN status rather than a parameter error.
    EXPECT_EQ(status_of(change), st_pin_incorrect);

    Json::Value unlock = with_uid("QuibexUnlockPwd");
    unlock["SuperPin"] = admin_pin;
    unlock["UserPin"] = "99990000";
    // Closing first shows that unlocking needs the device and application open.
    EXPECT_EQ(call(with_uid("QuibexClose")), status_reply("QuibexClose", 0));
    EXPECT_EQ(call(unlock), status_reply("QuibexUnlockPwd", st_not_opened));
    // Type 255 opens without a PIN step. That is enough for unlocking, since the request carries
    // the administrator PIN itself.
    ASSERT_EQ(open("", 255), 0u);
    EXPECT_EQ(call(unlock), status_reply("QuibexUnlockPwd", 0));
    // The unlock set a new user PIN, and that PIN now opens the token.
    EXPECT_EQ(open("99990000", 1), 0u);
}

TEST_F(served_token, PasswordResetExchange) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value gen = with_uid("QuibexGenResetPwdRequest");
    gen["userInfo"] = "alice";
    Json::Value request = call_json(gen);
    ASSERT_EQ(request["errorCode"].asUInt(), 0u);
    // The request blob this token produces is 152 bytes.
    EXPECT_EQ(unb64(request["outData"].asString()).size(), 152u);

    // This request is built with req, not with_uid, so it names no token. The response comes from
    // mainKey and the request blob.
    Json::Value answer = req("QuibexGenResetpwdResponse");
    // A 24-byte key made of the bytes 0 to 23.
    answer["mainKey"] = b64(key_bytes(0, 24));
    answer["request"] = request["outData"];
    answer["SuperPin"] = admin_pin;
    answer["newUpin"] = "55556666";
    Json::Value response = call_json(answer);
    ASSERT_EQ(response["errorCode"].asUInt(), 0u) << response.toStyledString();
    // The response is 168 bytes, 16 more than the request.
    EXPECT_EQ(unb64(response["outData"].asString()).size(), 168u);

    Json::Value reset = with_uid("QuibexResetPassword");
    // 32 bytes are refused for length. 33 bytes pass that rule but fail later, so their status is
    // neither success nor st_length.
    reset["response"] = b64(std::string(32, 'r'));
    EXPECT_EQ(call(reset), status_reply("QuibexResetPassword", st_length));
    EXPECT_EQ(call(with_uid("QuibexGetLastError")), status_reply("QuibexGetLastError", st_length));
    reset["response"] = b64(std::string(33, 'r'));
    uint32_t st33 = status_of(reset);
    EXPECT_NE(st33, st_length);
    EXPECT_NE(st33, 0u);
    reset["response"] = response["outData"];
    // The genuine response resets the user PIN to the newUpin given to the response generator.
    EXPECT_EQ(call(reset), status_reply("QuibexResetPassword", 0));
    EXPECT_EQ(open("55556666", 1), 0u);
}

TEST_F(served_token, SeedAndMainKeys) {
    start_service(false);
    list_token();
    // Setting the seed and the main key needs the administrator login.
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value seed = with_uid("QuibexSetSeedKey");
    seed["seedKey"] = b64(std::string(16, '\x5A'));  // zero-filled to 32 bytes
    EXPECT_EQ(call(seed), status_reply("QuibexSetSeedKey", 0));
    Json::Value key = with_uid("QuibexSetMainKey");
    // The main key is the 32 bytes 0x40 to 0x5F. Encryption later uses its first 16 bytes.
    key["mainKey"] = b64(key_bytes(0x40, 32));
    EXPECT_EQ(call(key), status_reply("QuibexSetMainKey", 0));
    // 4097 bytes, one past 4096, are refused for length.
    seed["seedKey"] = b64(std::string(4097, 's'));
    EXPECT_EQ(call(seed), status_reply("QuibexSetSeedKey", st_length));

    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value h = with_uid("QuibexSHA1WithSeed");
    h["random"] = b64("abc");
    // The 16 given bytes plus 16 zero bytes, matching how the token fills a short seed.
    std::string new_seed = std::string(16, '\x5A') + std::string(16, '\0');
    EXPECT_EQ(call_json(h)["outData"].asString(), b64(sha1("abc" + new_seed)));
    Json::Value enc = with_uid("QuibexEncrypt");
    enc["method"] = 1025;
    enc["paddingType"] = 1;
    enc["inData"] = "abc";
    // Encryption now uses the first 16 bytes of the new main key instead of bytes 0 to 15.
    EXPECT_EQ(call_json(enc)["outData"].asString(), b64(sm4_ecb(key_bytes(0x40, 16), "abc", true)));
}

TEST_F(served_token, AdapterFingerprint) {
    start_service(false);
    // The rule, worked out here from sysfs in interface-index order.
    std::string chosen, fallback;
    // if_nameindex lists interfaces in index order. The first qualifying interface of each kind
    // wins.
    if (struct if_nameindex *names = if_nameindex()) {
        for (auto *n = names; n->if_name; ++n) {
            std::string base = std::string("/sys/class/net/") + n->if_name;
            std::ifstream type_file(base + "/type");
            int type = 0;
            type_file >> type;
            // sysfs type 1 is Ethernet in the Linux ARPHRD numbering, so loopback and other link
            // types are skipped.
            if (type != 1)
                continue;
            std::ifstream addr_file(base + "/address");
            std::string text;
            addr_file >> text;
            std::string bytes;
            // Parses "aa:bb:..." by taking two hex digits every three characters. A 17-character
            // address gives i = 0, 3, ..., 15, which is 6 bytes.
            for (size_t i = 0; i + 1 < text.size() + 1; i += 3)
                bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
            // An interface with a device/uevent file is backed by a device and is preferred.
            // Interfaces without one serve only as the fallback.
            bool device = std::ifstream(base + "/device/uevent").good();
            if (device && chosen.empty())
                chosen = bytes;
            if (!device && fallback.empty())
                fallback = bytes;
        }
        if_freenameindex(names);
    }
    // With no Ethernet interface at all, the fingerprint is the SHA-1 of 32 zero bytes.
    std::string address = !chosen.empty() ? chosen : !fallback.empty() ? fallback : std::string(32, '\0');
    EXPECT_EQ(call(req("QuibexGetMacAddr")), (styled({{"errorCode", "0"},
                                                      {"function", jstr("QuibexGetMacAddr")},
                                                      {"outData", jstr(hex_upper(sha1(address)))},
                                                      {"rtn", "0"}})));
}

// Every bounded or mistyped input gets a clear status and changes nothing.
TEST_F(served_token, BadInputs) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    // Stores a known value first, so the final read shows that none of the bad requests wrote
    // anything.
    Json::Value w = with_uid("QuibexWriteUserStorage");
    w["offset"] = 0;
    w["inData"] = b64("original");
    ASSERT_EQ(status_of(w), 0u);

    struct row {
        const char *what;
        Json::Value request;
        uint32_t expected;
    };
    // Builds a request for the current token and sets the given members on top of it.
    auto make = [&](const std::string &fn,
                    std::initializer_list<std::pair<const char *, Json::Value>> members) {
        Json::Value v = with_uid(fn);
        for (const auto &m : members)
            v[m.first] = m.second;
        return v;
    };
    // A one-element array, used as a value of the wrong JSON type for passWdType.
    Json::Value arr(Json::arrayValue);
    arr.append(1);
    std::vector<row> rows = {
        {"negative offset", make("QuibexWriteUserStorage", {{"offset", -1}, {"inData", b64("x")}}), st_invalid_param},
        {"offset as text", make("QuibexWriteUserStorage", {{"offset", "0"}, {"inData", b64("x")}}), st_invalid_param},
        {"bytes not Base64", make("QuibexWriteUserStorage", {{"offset", 0}, {"inData", "not base64!"}}),
         st_invalid_param},
        {"bytes as number", make("QuibexWriteUserStorage", {{"offset", 0}, {"inData", 12}}), st_invalid_param},
        {"bytes too long", make("QuibexWriteUserStorage", {{"offset", 0}, {"inData", b64(std::string(10753, 'x'))}}),
         st_length},
        {"admin bytes too long",
         make("QuibexWriteSecureStorageByAdmin", {{"offset", 0}, {"inData", b64(std::string(10753, 'x'))}}),
         st_length},
        {"digest input too long", make("QuibexSHA1WithSeed", {{"random", b64(std::string(10497, 'x'))}}), st_length},
        {"decrypt input too long",
         make("QuibexDecrypt", {{"method", 1025}, {"paddingType", 1}, {"inData", b64(std::string(10512, 'x'))}}),
         st_length},
        {"encrypt text too long",
         make("QuibexEncrypt", {{"method", 1025}, {"paddingType", 1}, {"inData", std::string(10496, 'x')}}),
         st_length},
        {"encrypt text in Chinese too long",
         make("QuibexEncrypt", {{"method", 1025}, {"paddingType", 1}, {"inData", [] {
                                    // 5248 copies of a three-byte UTF-8 character make 15744 bytes
                                    // of UTF-8.
                                    std::string s;
                                    for (int i = 0; i < 5248; ++i) s += "\xE4\xB8\xAD";
                                    return s;
                                }()}}),
         st_length},
        {"encrypt text not convertible",
         make("QuibexEncrypt", {{"method", 1025}, {"paddingType", 1}, {"inData", "\xF0\x9F\x98\x80"}}), st_data},
        {"encrypt text as number", make("QuibexEncrypt", {{"method", 1025}, {"paddingType", 1}, {"inData", 5}}),
         st_invalid_param},
        {"random length past the reply", make("QuibexGenRandom", {{"inDataLen", 49066}}), st_buffer_too_small},
        {"random length negative", make("QuibexGenRandom", {{"inDataLen", -16}}), st_invalid_param},
        {"random length huge", make("QuibexGenRandom", {{"inDataLen", 4294967295u}}), st_buffer_too_small},
        {"read offset past the area", make("QuibexReadUserStorage", {{"offset", 8193}, {"inDataLen", 1}}),
         st_invalid_param},
        {"PIN as number", make("QuibexChangePwd", {{"passWdType", 1}, {"oldUpin", 12345678}, {"newUpin", "1"}}),
         st_invalid_param},
        {"PIN type as text", make("QuibexPwdRetryCount", {{"passWdType", "1"}}), st_invalid_param},
        {"PIN type as array", make("QuibexPwdRetryCount", {{"passWdType", arr}}), st_invalid_param},
        {"index as real string", make("QuibexGetUID", {{"keyIndex", "1"}}), st_invalid_param},
        {"reset response not Base64", make("QuibexResetPassword", {{"response", "@@@@"}}), st_invalid_param},
        {"reset response too long", make("QuibexResetPassword", {{"response", b64(std::string(1281, 'r'))}}),
         st_length},
        {"request too long",
         make("QuibexGenResetpwdResponse",
              {{"mainKey", b64(key_bytes(0, 24))}, {"request", b64(std::string(8193, 'q'))}}),
         st_length},
        {"main key too long", make("QuibexSetMainKey", {{"mainKey", b64(std::string(4097, 'k'))}}), st_length},
        {"user info label as number", make("QuibexSetUserInfo", {{"label", 7}}), st_invalid_param},
        {"user info type negative", make("QuibexSetUserInfo", {{"openType", -2}}), st_invalid_param},
        {"key uid as number", [&] {
             // keyUID is type-checked even for a function that needs no token.
             Json::Value v = req("QuibexGetVersion");
             v["keyUID"] = 5;
             return v;
         }(), st_invalid_param},
        {"key uid of 64 characters", [&] {
             // 64 characters is one more than the longest UID accepted. The 63-character case
             // follows the loop.
             Json::Value v = req("QuibexPwdRetryCount");
             v["keyUID"] = std::string(64, 'u');
             return v;
         }(), st_invalid_param},
    };
    for (const auto &r : rows) {
        // Each bad request must get exactly a status reply, with no other members.
        EXPECT_EQ(call(r.request), status_reply(r.request["function"].asString(), r.expected)) << r.what;
    }
    // A key UID of 63 characters is acceptable (and not listed).
    Json::Value uid63 = req("QuibexPwdRetryCount");
    uid63["keyUID"] = std::string(63, 'u');
    // 63 characters pass the parameter check and fail only at lookup, since no token has that UID.
    EXPECT_EQ(call(uid63), status_reply("QuibexPwdRetryCount", st_invalid_handle));
    // Nothing was written by any of them.
    Json::Value r = with_uid("QuibexReadUserStorage");
    r["inDataLen"] = 8;
    // The read has no offset member and gets back the first 8 bytes written before the rows.
    EXPECT_EQ(call_json(r)["outData"].asString(), b64("original"));
}

TEST_F(served_token, ReadsLongerThanTheAreaGiveWhatItHolds) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    std::string pattern;
    for (int i = 0; i < 8192; ++i)
        pattern += static_cast<char>(i * 7 + i / 256);
    Json::Value w = with_uid("QuibexWriteUserStorage");
    w["offset"] = 0;
    w["inData"] = b64(pattern);
    ASSERT_EQ(status_of(w), 0u);

    // Each row asks for as much as or more than the area holds: the user area is 8192 bytes and
    // the secure area 4096. Offset 8000 with the largest 32-bit length still gets the 192 bytes
    // left.
    struct row {
        const char *function;
        uint32_t offset;
        uint32_t length;
        size_t expected;  // bytes returned
    } rows[] = {
        {"QuibexReadUserStorage", 0, 65536, 8192},  // "read the whole area"
        {"QuibexReadUserStorage", 8000, 4294967295u, 192},
        {"QuibexReadUserStorage", 0, 8192, 8192},
        {"QuibexReadSecureStorage", 0, 100000, 4096},
    };
    for (const auto &r : rows) {
        Json::Value read = with_uid(r.function);
        read["offset"] = r.offset;
        read["inDataLen"] = r.length;
        Json::Value got = call_json(read);
        ASSERT_EQ(got["errorCode"].asUInt(), 0u) << r.function << " " << r.offset << " " << r.length;
        std::string bytes = unb64(got["outData"].asString());
        EXPECT_EQ(bytes.size(), r.expected) << r.function << " " << r.offset << " " << r.length;
        // Only the user area is compared with the pattern; the secure area was not written in this
        // test.
        if (std::string(r.function) == "QuibexReadUserStorage") {
            EXPECT_EQ(bytes, pattern.substr(r.offset, r.expected));
        }
    }
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value raw = with_uid("QuibexReadSecureStorageByAdmin");
    raw["offset"] = 0;
    // 65552 bytes are more than one reply could carry, yet the administrator read still returns
    // the 4096 stored bytes.
    raw["inDataLen"] = 65552;
    Json::Value stored = call_json(raw);
    ASSERT_EQ(stored["errorCode"].asUInt(), 0u);
    EXPECT_EQ(unb64(stored["outData"].asString()).size(), 4096u);

    // Random bytes: as many as one reply can carry, and not one more.
    Json::Value rnd = with_uid("QuibexGenRandom");
    // 49065 bytes encode to 65420 Base64 characters (16355 groups of four), which fits within the
    // 65551-character reply checked below. 49066 bytes would need 65424 and are refused with
    // st_buffer_too_small.
    rnd["inDataLen"] = 49065;
    std::string text = call(rnd);
    EXPECT_LE(text.size(), 65551u);
    Json::Value random;
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(text, random));
    EXPECT_EQ(random["errorCode"].asUInt(), 0u);
    EXPECT_EQ(unb64(random["outData"].asString()).size(), 49065u);
    rnd["inDataLen"] = 49066;
    EXPECT_EQ(call(rnd), status_reply("QuibexGenRandom", st_buffer_too_small));
}

}  // namespace r5::test

namespace r5::test {

TEST_F(served_token, HandlesOfAnUnpluggedToken) {
    start_service(false);
    list_token();
    ASSERT_EQ(open(user_pin, 1), 0u);
    Json::Value retry = with_uid("QuibexPwdRetryCount");
    retry["passWdType"] = 1;
    // Establishes a working handle before unplugging.
    ASSERT_EQ(status_of(retry), 0u);

    // A second listing with the token still there keeps the handle open.
    EXPECT_EQ(
        call(req("QuibexFindDevice")),
        (styled(
            {{"devCount", "1"}, {"errorCode", "0"}, {"function", jstr("QuibexFindDevice")}, {"rtn", "0"}})));
    EXPECT_EQ(status_of(retry), 0u);

    // The virtual token's control socket removes it from the bus.
    ASSERT_EQ(token_->control("unplug"), "ok");
    EXPECT_EQ(
        call(req("QuibexFindDevice")),
        (styled(
            {{"devCount", "0"}, {"errorCode", "0"}, {"function", jstr("QuibexFindDevice")}, {"rtn", "0"}})));
    // The table's handle outlived its token.
    EXPECT_EQ(call(retry), status_reply("QuibexPwdRetryCount", st_invalid_handle));
    // Closing a dead handle reports invalid handle, unlike closing when no token is open at all.
    EXPECT_EQ(call(with_uid("QuibexClose")), status_reply("QuibexClose", st_invalid_handle));

    ASSERT_EQ(token_->control("plug"), "ok");
    EXPECT_EQ(call_json(req("QuibexFindDevice"))["devCount"].asUInt(), 1u);
    // Still the old handle until QuibexGetUID or QuibexOpen replaces it.
    EXPECT_EQ(call(retry), status_reply("QuibexPwdRetryCount", st_invalid_handle));
    Json::Value get = req("QuibexGetUID");
    get["keyIndex"] = 1;
    // QuibexGetUID replaces the stale handle, so the next request resolves afresh and succeeds.
    ASSERT_EQ(call_json(get)["outData"].asString(), uid_);
    EXPECT_EQ(call(retry), (styled({{"errorCode", "0"},
                                    {"function", jstr("QuibexPwdRetryCount")},
                                    {"pwdRetryCount", "6"},
                                    {"rtn", "0"}})));
}

}  // namespace r5::test

namespace r5::test {

TEST_F(served_token, TwoTokensAndTheFirstHandle) {
    // A second virtual token on the same bus with its own state file, control socket and serial,
    // offering only the hid-feature interface. It lives as long as token2.
    vtoken_options second;
    second.bus_dir = dir_->file("bus");
    second.state_file = dir_->file("token2.state");
    second.control_path = dir_->file("control2.sock");
    second.interfaces = "hid-feature";
    second.serial = "R5VT0002";
    vtoken_process token2(second);
    // The service starts after the second token, so the first listing sees both.
    start_service(false);

    EXPECT_EQ(call_json(req("QuibexFindDevice"))["devCount"].asUInt(), 2u);
    std::vector<std::string> uids;
    // Indexes 1 and 2 follow the table's order. The two UIDs must differ for the rest of the test
    // to mean anything.
    for (int i = 1; i <= 2; ++i) {
        Json::Value get = req("QuibexGetUID");
        get["keyIndex"] = i;
        uids.push_back(call_json(get)["outData"].asString());
    }
    ASSERT_NE(uids[0], uids[1]);

    // uid_ is the fixture's current UID. It is set before open and with_uid so both act on this
    // token. The write has no offset and lands at the start of the area, where the reads below
    // look.
    auto write_as = [&](const std::string &uid, const std::string &text) {
        uid_ = uid;
        ASSERT_EQ(open(user_pin, 1), 0u);
        Json::Value w = with_uid("QuibexWriteUserStorage");
        w["inData"] = b64(text);
        ASSERT_EQ(status_of(w), 0u);
    };
    // With no keyUID, the service uses the first table entry that has a handle.
    Json::Value read_first = req("QuibexReadUserStorage");  // no "keyUID"
    read_first["inDataLen"] = 3;

    // Only the second token has a handle: requests without a UID use it.
    write_as(uids[1], "two");
    EXPECT_EQ(call_json(read_first)["outData"].asString(), b64("two"));
    // Now the first entry of the table has one too, and it comes first.
    write_as(uids[0], "one");
    EXPECT_EQ(call_json(read_first)["outData"].asString(), b64("one"));
    // Each UID keeps its own handle.
    Json::Value read_two = req("QuibexReadUserStorage");
    read_two["keyUID"] = uids[1];
    read_two["inDataLen"] = 3;
    EXPECT_EQ(call_json(read_two)["outData"].asString(), b64("two"));
}

}  // namespace r5::test

namespace r5::test {

TEST_F(served_token, CodePagesFromTheEnvironment) {
    // Both code pages come from the environment of the service process, so they must be set before
    // start_service.
    service_env_ = {{"R5_ANSI_CODEPAGE", "ISO-8859-1"}, {"R5_OEM_CODEPAGE", "ISO-8859-1"}};
    start_service(false);
    list_token();
    ASSERT_EQ(open(admin_pin, 0), 0u);
    Json::Value set = with_uid("QuibexSetUserInfo");
    // "é" is two bytes in UTF-8 but one byte in Latin-1.
    set["label"] = "caf\xC3\xA9";                    // "café"; one byte per character in Latin-1
    // 127 bytes of 0xC3 with no continuation bytes are invalid UTF-8, so conversion fails with
    // st_data.
    set["remarks"] = std::string(127, '\xC3') + "";  // not UTF-8
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", st_data));
    // Empty remarks convert, so the same record is now accepted.
    set["remarks"] = "";
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", 0));
    EXPECT_EQ(call_json(with_uid("QuibexGetLabel"))["outData"].asString(), "caf\xC3\xA9");
    // Chinese has no Latin-1 form.
    set["label"] = zhong_wen_utf8;
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", st_data));
    // The 31 bytes of a label: 31 Latin-1 characters fit, 32 do not.
    std::string e31;
    for (int i = 0; i < 31; ++i)
        e31 += "\xC3\xA9";
    set["label"] = e31;
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", 0));
    set["label"] = e31 + "\xC3\xA9";
    EXPECT_EQ(call(set), status_reply("QuibexSetUserInfo", st_length));
}

}  // namespace r5::test
