// The JSON command protocol: one request text in, one reply text out.
//
// A request names its operation in "function" and its token in "keyUID";
// the reply repeats the name and carries "errorCode" and "rtn" (the status)
// and the operation's output members. Requests are processed one at a time
// in the whole process, so the handle table and the last status stay
// consistent between the plain and the TLS listener.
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
// unknown name, or text that is not a JSON object).
std::string process_request(const std::string &text);

}  // namespace r5::plugin
