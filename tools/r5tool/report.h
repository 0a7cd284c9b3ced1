// What r5tool tells its user: lines of text on standard output, or, with
// --json, one JSON object at the end. Failures go to standard error as one
// line "r5tool: ..." and, with --json, also as {"error": {...}} on standard
// output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "data_io.h"

namespace r5tool {

class failure;

class report {
public:
    explicit report(bool json) : json_(json), object_(Json::objectValue) {}

    bool json() const { return json_; }

    // A named value: "label: value" in text, "key": value in JSON.
    void value(const char *key, const char *label, const Json::Value &v);
    // A line of text that JSON output leaves out (a confirmation).
    void note(const std::string &line);
    // A value of the JSON object that text output leaves out.
    void json_only(const char *key, const Json::Value &v);
    // A list: one item a line in text, an array in JSON.
    void list(const char *key, const std::vector<std::string> &items);
    // Data produced by a command, to the target ("-": standard output) in
    // the format. In JSON, data for standard output goes into "data" (hex
    // or Base64; raw is refused) and data written to a file is reported by
    // its length.
    void data(const bytes &d, const std::string &target, data_format f);
    // Refuses (exit_usage) a target that data() would refuse: raw bytes on
    // standard output in JSON. Commands call it before they use the token.
    void check_data_target(const std::string &target, data_format f) const;

    // Prints the JSON object (JSON mode); nothing in text mode.
    void finish();
    // Reports a failure as described above.
    void fail(const failure &f);

private:
    bool json_;
    Json::Value object_;
};

// A text of the token (a fixed-size field) as a string: up to its first NUL
// or the end of the field.
std::string field_text(const char *field, size_t size);

}  // namespace r5tool
