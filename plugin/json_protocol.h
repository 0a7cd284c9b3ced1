// The JSON command protocol: one request text in, one reply text out.
//
// A request names its operation in "function" and its token in "keyUID";
// the reply repeats the name and carries "errorCode" and "rtn" (the status)
// and the operation's output members.
//
// Requests that may reach a token, the handle table or the last status are
// processed one at a time in the whole process, so that these stay
// consistent between the plain and the TLS listener. The functions that
// need none of them (the version, the adapter fingerprint and the
// administrator's reset response) run at once, whatever else is running,
// and resolve no handle.
#pragma once

#include <cstddef>
#include <string>

namespace r5::plugin {

// Longest request and reply text (a 65,552-byte buffer with its zero).
constexpr size_t max_request_text = 65551;
constexpr size_t max_reply_text = 65551;
// Longest "keyUID" (a 64-byte field with its zero).
constexpr size_t max_key_uid = 63;

// The reply text; empty when no function ran (no function named, an
// unknown name, or text that is not a JSON object). Safe to call from any
// thread; may wait for a token operation of another caller unless
// runs_without_token(text).
std::string process_request(const std::string &text);

// True when processing text neither waits for nor touches a token: its
// function is one of those that run at once.
bool runs_without_token(const std::string &text);

}  // namespace r5::plugin
