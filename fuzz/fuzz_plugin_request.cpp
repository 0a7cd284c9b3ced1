// The web service's request processing: an HTTP body ("json=" and the JSON
// text) through the body rule and the JSON protocol, with a scripted token
// inside the process so that the handlers get past their handle checks. Every
// reply must be empty or a JSON object naming the function with equal
// "errorCode" and "rtn".
//
// Input: the request body.
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "command/exchange.h"
#include "fuzz_input.h"
#include "plugin/request_body.h"
#include "plugin/json_protocol.h"
#include "script_token.h"

namespace {

void no_pause(uint32_t) {}

r5::test::script_token &token() {
    static std::unique_ptr<r5::test::script_token> token = [] {
        auto t = std::make_unique<r5::test::script_token>(r5::fuzz::devices(), "FUZZ0001",
                                                          r5::test::script_token::reports::whole);
        t->set_recording(false);  // the record would grow without end
        r5::gm_set_sleep_function(no_pause);
        return t;
    }();
    return *token;
}

void check_reply(const std::string &reply) {
    R5_FUZZ_CHECK(reply.size() <= r5::plugin::max_reply_text);
    if (reply.empty())
        return;
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(reply);
    R5_FUZZ_CHECK(Json::parseFromStream(builder, in, &root, &errors));
    R5_FUZZ_CHECK(root.isObject());
    R5_FUZZ_CHECK(root["function"].isString());
    R5_FUZZ_CHECK(root["errorCode"].isUInt() && root["rtn"].isUInt());
    R5_FUZZ_CHECK(root["errorCode"].asUInt() == root["rtn"].asUInt());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    token();
    std::string body(reinterpret_cast<const char *>(data), size);
    std::string text = r5::plugin::request_text_from_body(body);
    std::string reply = r5::plugin::process_request(text);
    r5::fuzz::trace("%s", reply.empty() ? "(no reply)" : reply.c_str());
    check_reply(reply);
    return 0;
}
