// Tests of the plugin host's parts that need no running program: port
// rules, listening addresses, member conversions, Base64, code pages, the
// user-information record, the handle table, the adapter fingerprint, the
// reply framing and the supervisor's restarts.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "plugin/adapter_fingerprint.h"
#include "plugin/base64.h"
#include "plugin/code_page.h"
#include "plugin/data_packing.h"
#include "plugin/handle_table.h"
#include "plugin/request_body.h"
#include "plugin/instance_lock.h"
#include "plugin/json_protocol.h"
#include "plugin/listen_address.h"
#include "plugin/port_text.h"
#include "plugin/supervisor.h"
#include "plugin/user_info.h"
#include "plugin/zone_settings.h"

using namespace r5;
using namespace r5::plugin;

namespace {

// SHA-1 of the bytes as 40 upper-case hex digits, the form fingerprint_of is expected to return.
std::string sha1_hex(const std::vector<uint8_t> &data) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(data.data(), data.size(), d);
    std::string hex;
    char pair[3];
    for (unsigned char b : d) {
        std::snprintf(pair, sizeof(pair), "%02X", b);
        hex += pair;
    }
    return hex;
}

}  // namespace

// The rows set how the command line picks the port text: no argument, an empty one or "80" give
// the default 51111; other texts up to 15 characters are kept as given, even with a host; 16
// characters or two arguments are refused with a message.
TEST(PortText, CommandLineRules) {
    struct row {
        std::vector<const char *> args;
        bool ok;
        const char *port;
    } rows[] = {
        {{}, true, "51111"},
        {{""}, true, "51111"},
        {{"80"}, true, "51111"},
        {{"800"}, true, "800"},
        {{"8080"}, true, "8080"},
        {{"127.0.0.1:8000"}, true, "127.0.0.1:8000"},
        {{"123456789012345"}, true, "123456789012345"},
        {{"1234567890123456"}, false, ""},
        {{"8080", "8081"}, false, ""},
    };
    for (const auto &r : rows) {
        // argv[0] is added as main would receive it, so rows hold only the arguments.
        std::vector<const char *> argv{"R5Plugind32"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        auto res = port_text_from_arguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(res.ok, r.ok) << (r.args.empty() ? "(none)" : r.args[0]);
        if (r.ok) {
            EXPECT_EQ(res.port_text, r.port);
        } else {
            EXPECT_FALSE(res.error.empty());
        }
    }
}

TEST(PortText, SupervisorAndSecurePorts) {
    struct row {
        const char *command;
        const char *plain;
        const char *secure;
    } rows[] = {
        {"51111", "51111", "51121"}, {"800", "51235", "51245"},
        {"8080", "8080", "8090"},    {"127.0.0.1:8000", "127.0.0.1:8000", "137"},
        {":8000", ":8000", "10"},    {"tcp://8000", "tcp://8000", "10"},
        {"65530", "65530", "65540"},
    };
    for (const auto &r : rows) {
        std::string plain = plain_port_text(r.command);
        EXPECT_EQ(plain, r.plain);
        EXPECT_EQ(secure_port_text(plain), r.secure) << r.command;
    }
    // listener_port_text drops "137" but keeps "51245".
    EXPECT_EQ(listener_port_text("137"), "");
    EXPECT_EQ(listener_port_text("51245"), "51245");
}

TEST(ListenAddress, FormsAndBounds) {
    struct row {
        const char *text;
        bool ok;
        const char *host;
        int port;
    } rows[] = {
        {"51111", true, "127.0.0.1", 51111},
        {":8000", true, "127.0.0.1", 8000},
        {"tcp://8000", true, "127.0.0.1", 8000},
        {"tcp://:8000", true, "127.0.0.1", 8000},
        {"0.0.0.0:51111", true, "0.0.0.0", 51111},
        {"127.0.0.1:8000", true, "127.0.0.1", 8000},
        {"localhost:9000", true, "localhost", 9000},
        {"65534", true, "127.0.0.1", 65534},
        {"65535", false, "", 0},
        {"99999", false, "", 0},
        {"", false, "", 0},
        {"80a0", false, "", 0},
        {"8080 ", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"udp://8000", false, "", 0},
        {"a b:8000", false, "", 0},
        {"-8000", false, "", 0},
    };
    for (const auto &r : rows) {
        listen_address a;
        EXPECT_EQ(parse_listen_address(r.text, a), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(a.host, r.host) << r.text;
            EXPECT_EQ(a.port, r.port) << r.text;
        }
    }
}

// CRLF or LF may appear inside or after the text, but a lone CR, a space, missing or extra padding
// and characters outside the alphabet are refused.
TEST(Base64, DecodeAcceptsLineBreaksAndRejectsJunk) {
    struct row {
        const char *text;
        bool ok;
        const char *decoded;
    } rows[] = {
        {"", true, ""},
        {"aGVsbG8=", true, "hello"},
        {"aGVs\r\nbG8=", true, "hello"},
        {"aGVs\nbG8=", true, "hello"},
        {"aGVsbG8=\r\n", true, "hello"},
        {"aGVs\rbG8=", false, ""},
        {"aGVs bG8=", false, ""},
        {"aGVsbG8", false, ""},
        {"aGVsbG8===", false, ""},
        {"aGV*bG8=", false, ""},
        {"dHJ1ZQ==", true, "true"},
    };
    for (const auto &r : rows) {
        std::vector<uint8_t> out;
        EXPECT_EQ(base64_decode(r.text, out), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(std::string(out.begin(), out.end()), r.decoded) << r.text;
        }
    }
    const uint8_t bytes[] = {0xFF, 0x00, 0xFE};
    // 0xFF 0x00 0xFE regroups into the 6-bit values 63, 48, 3 and 62, which are '/', 'w', 'D' and
    // '+'.
    EXPECT_EQ(base64_encode(bytes, sizeof(bytes)), "/wD+");
    EXPECT_EQ(base64_encode(bytes, 0), "");
}

TEST(DataUnPacking, MemberKinds) {
    CDataUnPacking in(
        R"({"s":"abc","n":7,"neg":-1,"big":4294967296,"top":4294967295,"real":3.9,"nreal":-0.5,)"
        R"("t":true,"f":false,"nul":null,"numtext":"5","arr":[1],"obj":{},"zero":"a\u0000b"})");
    // read_text takes strings, booleans as "true" or "false" and missing or null members as empty
    // text, keeping an inner NUL; numbers, arrays and objects fail.
    struct text_row {
        const char *name;
        bool ok;
        std::string value;
    } texts[] = {
        {"s", true, "abc"},   {"missing", true, ""},
        {"nul", true, ""},    {"t", true, "true"},
        {"f", true, "false"}, {"n", false, ""},
        {"real", false, ""},  {"arr", false, ""},
        {"obj", false, ""},   {"zero", true, std::string("a\0b", 3)},
    };
    for (const auto &r : texts) {
        // Starting from a non-empty value shows that a successful read really writes, for example
        // empty text for a missing member.
        std::string v = "unchanged";
        EXPECT_EQ(in.read_text(r.name, v), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.name;
        }
    }
    // read_number takes unsigned whole numbers up to 4294967295, booleans as 1 or 0, missing or
    // null as 0, and a positive real cut toward zero, so 3.9 gives 3; negatives, 4294967296,
    // numeric strings and other kinds fail.
    struct number_row {
        const char *name;
        bool ok;
        uint32_t value;
    } numbers[] = {
        {"n", true, 7},    {"missing", true, 0},       {"nul", true, 0},      {"t", true, 1},
        {"f", true, 0},    {"top", true, 4294967295u}, {"real", true, 3},     {"neg", false, 0},
        {"big", false, 0}, {"nreal", false, 0},        {"numtext", false, 0}, {"s", false, 0},
        {"arr", false, 0}, {"obj", false, 0},
    };
    for (const auto &r : numbers) {
        uint32_t v = 12345;
        EXPECT_EQ(in.read_number(r.name, v), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.name;
        }
    }
}

// read_bytes takes a member name and the largest byte count allowed: four bytes fit a limit of 4
// but not of 3, and bad Base64 or a non-string member is an invalid parameter.
TEST(DataUnPacking, BytesMembersAndBuffers) {
    CDataUnPacking in(R"({"ok":"AAECAw==","bad":"AA!=","num":5,"wrapped":"AAEC\r\nAw=="})");
    std::vector<uint8_t> out;
    EXPECT_EQ(in.read_bytes("ok", 4, out), SAR_OK);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(in.read_bytes("wrapped", 4, out), SAR_OK);
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(in.read_bytes("ok", 3, out), SAR_INDATALENERR);
    EXPECT_EQ(in.read_bytes("bad", 100, out), SAR_INVALIDPARAMERR);
    EXPECT_EQ(in.read_bytes("num", 100, out), SAR_INVALIDPARAMERR);
    // A missing member succeeds and empties out, which still held four bytes from the read before.
    EXPECT_EQ(in.read_bytes("missing", 100, out), SAR_OK);
    EXPECT_TRUE(out.empty());
}

// Empty text, malformed JSON and JSON that is not an object all read as an empty function name
// with success, not as errors.
TEST(DataUnPacking, NonObjectsAndPartialTextReadAsEmpty) {
    for (const char *text : {"", "not json", "[1,2,3]", "\"QuibexGetVersion\"", "42"}) {
        CDataUnPacking in(text);
        std::string v = "x";
        EXPECT_TRUE(in.read_text("function", v)) << text;
        EXPECT_EQ(v, "") << text;
    }
}

// Members come out sorted, indented by three spaces, joined by " : " and closed by a newline;
// 0x0A000005 prints as 167772165, that is 10 × 16,777,216 + 5, and bytes 1, 2, 3 become "AQID".
TEST(DataPacking, StyledReplyIsSortedAndEndsWithNewline) {
    CDataPacking out;
    out.set_text("function", "QuibexGetVersion");
    out.set_integer("rtn", 0x0A000005);
    out.set_integer("errorCode", 0x0A000005);
    const uint8_t bytes[] = {1, 2, 3};
    out.set_bytes("outData", bytes, sizeof(bytes));
    EXPECT_EQ(out.styled(), "{\n   \"errorCode\" : 167772165,\n   \"function\" : \"QuibexGetVersion\",\n"
                            "   \"outData\" : \"AQID\",\n   \"rtn\" : 167772165\n}\n");
}

// The size line is upper-case hex of the byte count: 300 gives "12C", the three bytes "{}\n" give
// "3", and an empty reply is only the closing zero chunk.
TEST(RequestBody, ChunkFraming) {
    std::string reply(300, 'x');
    EXPECT_EQ(chunked_body(reply), "12C\r\n" + reply + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked_body(""), "0\r\n\r\n");
    EXPECT_EQ(chunked_body("{}\n"), "3\r\n{}\n\r\n0\r\n\r\n");
}

// Only an exact leading "json=" is removed and the rest is kept verbatim; a cut prefix, another
// field first, upper case or an empty body give empty text, and escapes are not decoded.
TEST(RequestBody, RequestTextFromBody) {
    struct row {
        const char *body;
        const char *text;
    } rows[] = {
        {"json={\"a\":1}", "{\"a\":1}"},
        {"json=", ""},
        {"", ""},
        {"jso", ""},
        {"x=1&json={\"a\":1}", ""},
        {"JSON={}", ""},
        {"json=%7B%7D", "%7B%7D"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(request_text_from_body(r.body), r.text) << r.body;
}

// Storing null keeps a name's entry but hides it: find returns null for it and first skips it.
// Names match case-sensitively. store_if_useful adds nothing for an unknown name with a null
// pointer, yet clears a known one.
TEST(HandleTable, StoreFindAndFirst) {
    CHandleTable t;
    int a = 0, b = 0;
    EXPECT_EQ(t.first(), nullptr);
    t.store("A", nullptr);
    EXPECT_EQ(t.first(), nullptr);
    EXPECT_EQ(t.find("A"), nullptr);
    t.store("B", &b);
    t.store("A", &a);
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t.find("A"), &a);
    EXPECT_EQ(t.find("a"), nullptr);
    EXPECT_EQ(t.first(), &a);  // A's entry comes first
    t.store("A", nullptr);
    // With A's pointer cleared, first falls through to B.
    EXPECT_EQ(t.first(), &b);
    t.store_if_useful("never-listed", nullptr);
    EXPECT_EQ(t.size(), 2u);
    t.store_if_useful("B", nullptr);
    EXPECT_EQ(t.find("B"), nullptr);
}

// Each adapter is a name, a type number, a flag and an address. Nothing suitable gives 32 zero
// bytes; among type-1 adapters the first flagged one in list order wins, with none flagged the
// first type-1 adapter is used, and the flagged wlan0 of another type is passed over.
TEST(AdapterFingerprint, ChoosesFirstDeviceBackedEthernet) {
    std::vector<uint8_t> zeros(32, 0);
    std::vector<uint8_t> mac1{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<uint8_t> mac2{0x00, 0x1B, 0x21, 0xAA, 0xBB, 0xCC};
    std::vector<uint8_t> mac3{0x00, 0x1B, 0x21, 0xDD, 0xEE, 0xFF};
    network_adapter lo{"lo", 772, false, std::vector<uint8_t>(6, 0)};
    network_adapter veth{"veth0", 1, false, mac1};
    network_adapter eth{"enp1s0", 1, true, mac2};
    network_adapter eth2{"enp2s0", 1, true, mac3};
    network_adapter wifi{"wlan0", 801, true, mac3};
    struct row {
        std::vector<network_adapter> list;
        std::vector<uint8_t> expected;
    } rows[] = {
        {{}, zeros},
        {{lo}, zeros},
        {{lo, veth}, mac1},
        {{lo, veth, eth}, mac2},
        {{wifi, eth2, eth}, mac3},
        {{eth, eth2}, mac2},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(fingerprint_address(r.list), r.expected);
        // fingerprint_of must equal the SHA-1 hex of the chosen bytes, the all-zero result
        // included.
        EXPECT_EQ(fingerprint_of(fingerprint_address(r.list)), sha1_hex(r.expected));
    }
    // On the real machine only the shape is checked: 40 upper-case hex digits.
    std::string fp = adapter_fingerprint();
    ASSERT_EQ(fp.size(), 40u);
    EXPECT_EQ(fp.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// Text converts to the default OEM page and back unchanged; each failed conversion leaves out as
// it was, and an unknown code page name fails.
TEST(CodePage, ChineseRoundTripAndFailures) {
    std::string gbk;
    ASSERT_TRUE(utf8_to_oem("\xE4\xB8\xAD\xE6\x96\x87", gbk));  // "中文"
    EXPECT_EQ(gbk, "\xD6\xD0\xCE\xC4");
    std::string utf8;
    ASSERT_TRUE(ansi_to_utf8(gbk, utf8));
    EXPECT_EQ(utf8, "\xE4\xB8\xAD\xE6\x96\x87");
    std::string out = "kept";
    EXPECT_FALSE(utf8_to_oem("\xF0\x9F\x98\x80", out));  // an emoji has no GBK form
    EXPECT_FALSE(utf8_to_oem("\xC3", out));              // cut UTF-8
    EXPECT_FALSE(ansi_to_utf8("\xD6", out));             // cut GBK
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(convert_text("UTF-8", "NO-SUCH-CODE-PAGE", "a", out));
}

// R5_OEM_CODEPAGE names the target page, here turning a two-byte UTF-8 character into one byte;
// the variable is process-wide, so it is removed before the test ends and the default CP936
// returns.
TEST(CodePage, EnvironmentNamesOtherCodePages) {
    ::setenv("R5_OEM_CODEPAGE", "ISO-8859-1", 1);
    std::string out;
    EXPECT_TRUE(utf8_to_oem("\xC3\xA9", out));
    EXPECT_EQ(out, "\xE9");
    ::unsetenv("R5_OEM_CODEPAGE");
    EXPECT_EQ(oem_code_page(), "CP936");
}

// The record is filled with 0x5A first, so the checks on remarks[4] and remarks[255] show the
// whole record is zeroed before filling. The longest accepted texts are label 31 bytes, Url 255,
// company 63 and tip 127.
TEST(UserInfoRecord, FieldBoundsAndConversion) {
    UserInfo rec;
    std::memset(&rec, 0x5A, sizeof(rec));
    user_info_texts t;
    t.open_type = 3;
    t.label = std::string(31, 'L');
    t.url = std::string(255, 'u');
    t.company_name = std::string(63, 'c');
    t.remarks = "\xE4\xB8\xAD\xE6\x96\x87";
    t.tip = std::string(127, 't');
    ASSERT_EQ(build_user_info(t, rec), SAR_OK);
    EXPECT_EQ(rec.openType, 3);
    EXPECT_EQ(field_text(rec.label, sizeof(rec.label)), t.label);
    EXPECT_EQ(field_text(rec.Url, sizeof(rec.Url)), t.url);
    // Remarks are stored after conversion to the OEM page: six UTF-8 bytes become four, then a
    // zero.
    EXPECT_EQ(field_text(rec.remarks, sizeof(rec.remarks)), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(rec.remarks[4], '\0');
    EXPECT_EQ(rec.remarks[255], '\0');  // zeroed record

    struct row {
        const char *what;
        user_info_texts texts;
        status_t expected;
    };
    // Each row starts from default texts and changes one field, so a refusal can only come from
    // that field.
    auto with = [](void (*change)(user_info_texts &)) {
        user_info_texts x;
        change(x);
        return x;
    };
    // Limits apply after conversion: each three-byte character here becomes two bytes, so 15 give
    // 30 bytes and fit the label while 16 give 32 and do not. A character with no OEM form is bad
    // data, and an inner zero byte counts as too long.
    row rows[] = {
        {"label 32", with([](user_info_texts &x) { x.label = std::string(32, 'L'); }), SAR_INDATALENERR},
        {"label 16 Chinese", with([](user_info_texts &x) {
             for (int i = 0; i < 16; ++i)
                 x.label += "\xE4\xB8\xAD";
         }),
         SAR_INDATALENERR},
        {"label 15 Chinese", with([](user_info_texts &x) {
             for (int i = 0; i < 15; ++i)
                 x.label += "\xE4\xB8\xAD";
         }),
         SAR_OK},
        {"url 256", with([](user_info_texts &x) { x.url = std::string(256, 'u'); }), SAR_INDATALENERR},
        {"company 64", with([](user_info_texts &x) { x.company_name = std::string(64, 'c'); }),
         SAR_INDATALENERR},
        {"remarks 256", with([](user_info_texts &x) { x.remarks = std::string(256, 'r'); }),
         SAR_INDATALENERR},
        {"tip 128", with([](user_info_texts &x) { x.tip = std::string(128, 't'); }), SAR_INDATALENERR},
        {"emoji", with([](user_info_texts &x) { x.remarks = "\xF0\x9F\x98\x80"; }), SAR_INDATAERR},
        {"inner zero", with([](user_info_texts &x) { x.label = std::string("a\0b", 3); }), SAR_INDATALENERR},
    };
    for (const auto &r : rows) {
        UserInfo before;
        std::memset(&before, 0x33, sizeof(before));
        UserInfo out = before;
        EXPECT_EQ(build_user_info(r.texts, out), r.expected) << r.what;
        // A refused record must stay byte for byte as it was, shown against the 0x33 fill.
        if (r.expected != SAR_OK) {
            EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << r.what;
        }
    }
}

// The pid in the name keeps parallel test runs apart. A second claim on a live name is refused,
// another name is independent, and leaving the block frees the name for a new claim.
TEST(InstanceLock, SecondClaimOfTheSameNameIsRefused) {
    std::string name = instance_name("unit-" + std::to_string(::getpid()));
    EXPECT_EQ(name.rfind(instance_prefix, 0), 0u);
    {
        instance_lock first;
        ASSERT_EQ(first.acquire(name), lock_result::acquired);
        instance_lock second;
        EXPECT_EQ(second.acquire(name), lock_result::already_running);
        instance_lock other;
        EXPECT_EQ(other.acquire(name + "x"), lock_result::acquired);
    }
    instance_lock again;
    EXPECT_EQ(again.acquire(name), lock_result::acquired);
}

// recorder keeps the last character of each key with the value name and number, so the expected
// list sets which of three keys gets which values and the order of the five writes.
TEST(ZoneSettings, WritesTheFiveValues) {
    struct recorder : zone_store {
        std::vector<std::string> writes;
        void set_dword(const std::string &key, const std::string &name, uint32_t value) override {
            writes.push_back(key.substr(key.size() - 1) + ":" + name + "=" + std::to_string(value));
        }
    } store;
    write_zone_settings(store);
    EXPECT_EQ(store.writes,
              (std::vector<std::string>{"1:1406=0", "2:1406=0", "2:1607=0", "3:1406=0", "3:1607=0"}));
}

// Only exact-case names are answered; an unknown or non-string name, garbage, empty text and deep
// nesting give empty text instead of failing. Text over max_request_text gives 167772176 and a
// 64-character keyUID 167772166, that is 0x0A000010 and 0x0A000006, with no outData.
TEST(Protocol, RequestsThatNeedNoToken) {
    EXPECT_EQ(
        process_request("{\"function\":\"QuibexGetVersion\"}"),
        "{\n   \"errorCode\" : 0,\n   \"function\" : \"QuibexGetVersion\",\n   \"outData\" : \"1.0.0.0\",\n"
        "   \"rtn\" : 0\n}\n");
    EXPECT_EQ(process_request("{\"function\":\"quibexgetversion\"}"), "");
    EXPECT_EQ(process_request("{\"function\":\"Q\"}"), "");
    EXPECT_EQ(process_request("{\"function\":7}"), "");
    EXPECT_EQ(process_request("garbage"), "");
    EXPECT_EQ(process_request(std::string(60000, '[')), "");
    EXPECT_EQ(process_request("{\"a\":" + std::string(5000, '[')), "");
    EXPECT_EQ(process_request(""), "");
    // Members read before a syntax error still count.
    EXPECT_NE(process_request("{\"function\":\"QuibexGetVersion\", oops"), "");
    std::string big =
        "{\"function\":\"QuibexGetVersion\",\"pad\":\"" + std::string(max_request_text, 'p') + "\"}";
    EXPECT_EQ(process_request(big), "{\n   \"errorCode\" : 167772176,\n   \"function\" : "
                                    "\"QuibexGetVersion\",\n   \"rtn\" : 167772176\n}\n");
    std::string long_uid = "{\"function\":\"QuibexGetVersion\",\"keyUID\":\"" + std::string(64, 'k') + "\"}";
    EXPECT_EQ(process_request(long_uid), "{\n   \"errorCode\" : 167772166,\n   \"function\" : "
                                         "\"QuibexGetVersion\",\n   \"rtn\" : 167772166\n}\n");
}

namespace {

// A listener stand-in whose thread "ends" when the test says so.
struct fake_world {
    // m guards starts and stops for the factory, the fake listeners and the test; cv is notified
    // on each start.
    std::mutex m;
    std::condition_variable cv;
    // Each (flag, port) the supervisor asked to start, in order.
    std::vector<std::pair<int, std::string>> starts;
    int stops = 0;
};

// finished reports the flag the test sets to end the "thread"; stop only counts the call.
class fake_listener : public listener_handle {
public:
    fake_listener(fake_world &w, std::shared_ptr<std::atomic<bool>> ended)
        : w_(w), ended_(std::move(ended)) {}
    bool finished() const override { return *ended_; }
    void stop() override {
        std::lock_guard<std::mutex> lock(w_.m);
        ++w_.stops;
    }

private:
    fake_world &w_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

}  // namespace

// "800" maps to 51235 and 51245 as in PortText, with flag 0 the plain listener and 1 the TLS one;
// ending either must bring exactly one new start on the same port.
TEST(Supervisor, StartsBothAndRestartsAnEndedListenerOnTheSamePorts) {
    fake_world w;
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    stop_signal stop;
    // All three waits are 1 ms, so restarts follow the flags quickly.
    supervisor_schedule quick{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1)};
    supervisor sup(
        "800",
        [&](int flag, const std::string &port) -> std::unique_ptr<listener_handle> {
            auto ended = std::make_shared<std::atomic<bool>>(false);
            std::lock_guard<std::mutex> lock(w.m);
            w.starts.emplace_back(flag, port);
            flags.push_back(ended);
            w.cv.notify_all();
            return std::make_unique<fake_listener>(w, ended);
        },
        stop, quick);
    // Declared after sup, so on an early ASSERT return it is destroyed first and requests the stop
    // that lets the supervisor's join finish.
    struct stop_on_exit {
        stop_signal &s;
        ~stop_on_exit() { s.request(0); }  // before sup's destructor joins
    } guard{stop};
    sup.start();
    // Waits up to 30 s for at least n starts and returns false on time-out, so a lost restart
    // fails the test instead of hanging it.
    auto wait_starts = [&](size_t n) {
        std::unique_lock<std::mutex> lock(w.m);
        return w.cv.wait_for(lock, std::chrono::seconds(30), [&] { return w.starts.size() >= n; });
    };
    ASSERT_TRUE(wait_starts(2));
    {
        std::lock_guard<std::mutex> lock(w.m);
        EXPECT_EQ(w.starts[0], std::make_pair(0, std::string("51235")));
        EXPECT_EQ(w.starts[1], std::make_pair(1, std::string("51245")));
        *flags[1] = true;  // the TLS listener's thread ends
    }
    ASSERT_TRUE(wait_starts(3));
    {
        std::lock_guard<std::mutex> lock(w.m);
        EXPECT_EQ(w.starts[2], std::make_pair(1, std::string("51245")));
        *flags[0] = true;  // now the plain one
    }
    ASSERT_TRUE(wait_starts(4));
    {
        std::lock_guard<std::mutex> lock(w.m);
        EXPECT_EQ(w.starts[3], std::make_pair(0, std::string("51235")));
    }
    stop.request(0);
    sup.join();
    std::lock_guard<std::mutex> lock(w.m);
    EXPECT_EQ(w.starts.size(), 4u);  // nothing started after the stop
    EXPECT_EQ(w.stops, 4);           // two collected, two stopped at the end
}

TEST(Supervisor, StopIsPromptDuringTheLongWait) {
    // With waits of an hour, only a stop that wakes the waits lets join()
    // return before the test's time-out.
    stop_signal stop;
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    const std::chrono::hours hour(1);
    supervisor_schedule slow{hour, hour, hour};
    supervisor sup(
        "8080",
        [&](int flag, const std::string &port) -> std::unique_ptr<listener_handle> {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(flag, 0);
            EXPECT_EQ(port, "8080");
            ++started;
            cv.notify_all();
            return nullptr;  // thread creation "failed": retried on the next pass
        },
        stop, slow);
    sup.start();
    bool first_pass = false;
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits for the first start, so the stop lands during the hour-long wait and not before
        // the first pass.
        first_pass = cv.wait_for(lock, std::chrono::seconds(30), [&] { return started == 1; });
    }
    stop.request(0);
    sup.join();
    EXPECT_TRUE(first_pass);
    // A single start shows the stop woke the long wait before any retry.
    EXPECT_EQ(started, 1);
}
