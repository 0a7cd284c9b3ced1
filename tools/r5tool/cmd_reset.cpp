// reset request, reset show, reset respond, reset apply: the password-reset
// exchange between a user who forgot the user PIN and an administrator.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "failure.h"
#include "pin_source.h"
#include "quibex_api.h"
#include "report.h"
#include "secret.h"
#include "token_session.h"

namespace r5tool {

namespace {

// Longest request or response file read (they are 152 and 168 bytes; the
// library takes at most 272).
constexpr size_t max_exchange_size = 272;

// The administrator's key: the first 24 bytes of the token's main key,
// from --key-file (24 or 32 bytes, raw or hex) or $R5TOOL_RESET_KEY (hex).
bytes read_reset_key(const invocation &inv) {
    std::string text;
    std::string where;
    if (const std::string *file = inv.value("key-file")) {
        text = read_input_text(*file, 256, "the main key");
        where = *file;
    } else if (const char *env = std::getenv("R5TOOL_RESET_KEY")) {
        text = env;
        where = "R5TOOL_RESET_KEY";
    } else {
        throw usage_error("the token's main key is needed: give --key-file FILE or set R5TOOL_RESET_KEY");
    }
    bytes key;
    if (text.size() == QUIBEX_RESET_KEY_SIZE || text.size() == QUIBEX_MAIN_KEY_SIZE)
        key.assign(text.begin(), text.end());
    else
        key = decode(text, data_format::hex, "the main key from " + where);
    wipe_string(text);
    if (key.size() != QUIBEX_RESET_KEY_SIZE && key.size() != QUIBEX_MAIN_KEY_SIZE) {
        std::fill(key.begin(), key.end(), 0);
        throw bad_data("the main key from " + where + " is " + std::to_string(key.size()) +
                       " bytes; it must be 24 or 32");
    }
    key.resize(QUIBEX_RESET_KEY_SIZE);
    return key;
}

struct wiped_key {
    bytes key;
    ~wiped_key() { std::fill(key.begin(), key.end(), 0); }
};

bytes read_exchange(const invocation &inv, const char *option, const char *what) {
    std::string source = inv.value_or(option, "-");
    data_format f =
        inv.value("in-format") ? parse_format(*inv.value("in-format"), "in-format") : default_format(source);
    inv.check_one_stdin(source);
    bytes data = read_data(source, f, what, max_exchange_size);
    if (data.empty())
        throw bad_data(std::string(what) + " is empty");
    return data;
}

struct request_info {
    std::string uid;
    std::string user_info;
    std::string time_stamp;
};

request_info open_request(const bytes &key, const bytes &request) {
    char user_info[QUIBEX_RESET_TEXT_SIZE + 1] = {};
    char time_stamp[QUIBEX_RESET_TEXT_SIZE + 1] = {};
    char uid[QUIBEX_RESET_TEXT_SIZE + 1] = {};
    uint32_t st = QuibexGetRequestInfo(key.data(), request.data(), static_cast<uint32_t>(request.size()),
                                       user_info, time_stamp, uid);
    if (st != QUIBEX_OK)
        throw failure(st, "the request does not open with this main key (a wrong key, or a damaged request)");
    return {field_text(uid, QUIBEX_RESET_TEXT_SIZE), field_text(user_info, QUIBEX_RESET_TEXT_SIZE),
            field_text(time_stamp, QUIBEX_RESET_TEXT_SIZE)};
}

void check_pin_length(const secret &pin, size_t max, const char *what) {
    if (pin.size() > max)
        throw bad_data(std::string("the ") + what + " is " + std::to_string(pin.size()) + " bytes; at most " +
                       std::to_string(max) + " fit a reset response");
}

}  // namespace

int run_reset_request(const invocation &inv) {
    std::string info = inv.value_or("info", "");
    if (info.size() > QUIBEX_RESET_TEXT_SIZE - 1)
        throw bad_data("--info is " + std::to_string(info.size()) + " bytes; at most " +
                       std::to_string(QUIBEX_RESET_TEXT_SIZE - 1) + " fit a request");
    std::string target = inv.value_or("output", "-");
    data_format f =
        inv.value("format") ? parse_format(*inv.value("format"), "format") : default_format(target);
    inv.out->check_data_target(target, f);

    token_session s(choose_token(inv), login::none, nullptr);
    bytes request(QUIBEX_RESET_REQUEST_SIZE);
    uint32_t length = QUIBEX_RESET_REQUEST_SIZE;
    uint32_t st = QuibexGenResetPwdRequest(s.handle(), info.c_str(), request.data(), &length);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot make the reset request");
    request.resize(length <= QUIBEX_RESET_REQUEST_SIZE ? length : QUIBEX_RESET_REQUEST_SIZE);
    inv.out->json_only("uid", s.uid());
    inv.out->data(request, target, f);
    return exit_ok;
}

int run_reset_show(const invocation &inv) {
    wiped_key key{read_reset_key(inv)};
    bytes request = read_exchange(inv, "request", "the request");
    request_info ri = open_request(key.key, request);
    inv.out->value("uid", "uid", ri.uid);
    inv.out->value("userInfo", "user information", ri.user_info);
    inv.out->value("time", "time", ri.time_stamp);
    return exit_ok;
}

int run_reset_respond(const invocation &inv) {
    wiped_key key{read_reset_key(inv)};
    bytes request = read_exchange(inv, "request", "the request");
    std::string target = inv.value_or("output", "-");
    const std::string *of = inv.value("out-format");
    data_format f = of ? parse_format(*of, "out-format") : default_format(target);
    inv.out->check_data_target(target, f);
    request_info ri = open_request(key.key, request);

    secret admin_pin = read_pin(inv, pin_kind::admin);
    check_pin_length(admin_pin, QUIBEX_RESET_ADMIN_PIN_MAX, "administrator PIN");
    secret new_pin = read_pin(inv, pin_kind::new_pin);
    check_pin_length(new_pin, QUIBEX_RESET_NEW_PIN_MAX, "new user PIN");

    bytes response(QUIBEX_RESET_RESPONSE_SIZE);
    uint32_t length = QUIBEX_RESET_RESPONSE_SIZE;
    uint32_t st =
        QuibexGenResetpwdResponse(key.key.data(), request.data(), static_cast<uint32_t>(request.size()),
                                  admin_pin.c_str(), new_pin.c_str(), response.data(), &length);
    if (st != QUIBEX_OK)
        throw failure(st, "cannot make the reset response");
    response.resize(length <= QUIBEX_RESET_RESPONSE_SIZE ? length : QUIBEX_RESET_RESPONSE_SIZE);
    if (!inv.out->json())
        std::fprintf(stderr, "r5tool: answering the request of token %s (\"%s\", made %s)\n", ri.uid.c_str(),
                     ri.user_info.c_str(), ri.time_stamp.c_str());
    inv.out->json_only("uid", ri.uid);
    inv.out->json_only("userInfo", ri.user_info);
    inv.out->json_only("time", ri.time_stamp);
    inv.out->data(response, target, f);
    return exit_ok;
}

int run_reset_apply(const invocation &inv) {
    bytes response = read_exchange(inv, "response", "the response");
    token_session s(choose_token(inv), login::none, nullptr);
    uint32_t st = QuibexResetPassword(s.handle(), response.data(), static_cast<uint32_t>(response.size()));
    if (st != QUIBEX_OK)
        fail_with_pin_status(st, "the reset response was refused", &s, s.uid(), QUIBEX_PIN_ADMIN);
    inv.out->note("user PIN reset");
    inv.out->json_only("reset", "user");
    return exit_ok;
}

}  // namespace r5tool
