// Reading JSON requests and writing JSON replies.
//
// CDataUnPacking parses a request text and reads its members by name in
// three kinds: text, number (32-bit unsigned) and bytes (Base64). A member
// of the wrong kind is reported, never thrown. CDataPacking collects the
// reply members and writes them with Json::StyledWriter (members in
// ascending order of name, one per line, a newline at the end).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command/status.h"

namespace r5::plugin {

class CDataUnPacking {
public:
    // The parse result is not examined: members read before a syntax error
    // stay, and text that is not a JSON object reads as empty.
    explicit CDataUnPacking(const std::string &text);
    virtual ~CDataUnPacking() = default;

    // Text: a JSON string as it stands; missing or null is empty; true and
    // false are "true" and "false". Numbers, arrays and objects: false.
    bool read_text(const char *name, std::string &out) const;
    // Number: missing, null and false are 0, true is 1, integers and reals
    // from 0 to 4294967295 (reals truncated). Anything else: false.
    bool read_number(const char *name, uint32_t &out) const;
    // Bytes: a Base64 text decoding to at most capacity bytes. Returns 0,
    // SAR_INVALIDPARAMERR (not text, not Base64) or SAR_INDATALENERR (too
    // long for capacity).
    status_t read_bytes(const char *name, size_t capacity, std::vector<uint8_t> &out) const;

private:
    const Json::Value *member(const char *name) const;

    Json::Value root_;
};

class CDataPacking {
public:
    CDataPacking() = default;
    virtual ~CDataPacking() = default;

    void set_text(const char *name, const std::string &value);
    void set_integer(const char *name, uint32_t value);
    void set_bytes(const char *name, const uint8_t *data, size_t len);
    // Drops every member (used when a reply is replaced by an error reply).
    void clear();

    std::string styled() const;

private:
    Json::Value root_{Json::objectValue};
};

}  // namespace r5::plugin
