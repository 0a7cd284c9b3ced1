/*
 * Collects a command's output either as text lines printed at once or as keys of one JSON object
 * printed by finish at the end. Commands call value, note, json_only, list and data while they
 * run; main calls finish after a command returns, and a failure is printed by fail on a separate
 * report. Data for a file is written at once in both modes, and the JSON object only records where
 * it went.
 */
#include "report.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include <json/writer.h>

#include "failure.h"
#include "status_text.h"

namespace r5tool {

namespace {

// Strings print bare, booleans as yes or no and integers in decimal; anything else (doubles,
// arrays, objects) prints as compact one-line JSON.
std::string as_text(const Json::Value &v) {
    if (v.isString())
        return v.asString();
    if (v.isBool())
        return v.asBool() ? "yes" : "no";
    if (v.isUInt64())
        return std::to_string(v.asUInt64());
    if (v.isInt64())
        return std::to_string(v.asInt64());
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

void print_json(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "  ";
    b["emitUTF8"] = true;
    std::string text = Json::writeString(b, v) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

void report::value(const char *key, const char *label, const Json::Value &v) {
    if (json_)
        object_[key] = v;
    else
        std::printf("%s: %s\n", label, as_text(v).c_str());
}

void report::note(const std::string &line) {
    if (!json_)
        std::printf("%s\n", line.c_str());
}

void report::json_only(const char *key, const Json::Value &v) {
    if (json_)
        object_[key] = v;
}

void report::list(const char *key, const std::vector<std::string> &items) {
    if (json_) {
        Json::Value arr(Json::arrayValue);
        for (const std::string &s : items)
            arr.append(s);
        object_[key] = arr;
        return;
    }
    for (const std::string &s : items)
        std::printf("%s\n", s.c_str());
}

void report::data(const bytes &d, const std::string &target, data_format f) {
    // File output ends with a line end for hex and Base64 but never for raw bytes; in JSON only
    // its length, path and format are recorded.
    if (target != "-") {
        write_output_text(target, encode(d, f, f != data_format::raw));
        if (json_) {
            object_["length"] = static_cast<Json::UInt64>(d.size());
            object_["output"] = target;
            object_["format"] = format_name(f);
        }
        return;
    }
    if (json_) {
        // Raw bytes cannot go into a JSON string, so they are refused here as well as by commands
        // that check early.
        check_data_target(target, f);
        object_["length"] = static_cast<Json::UInt64>(d.size());
        object_["format"] = format_name(f);
        // No line end inside the JSON string.
        object_["data"] = encode(d, f, false);
        return;
    }
    // Flushes the text already printed, so it comes out before the data.
    std::fflush(stdout);
    write_output_text("-", encode(d, f, f != data_format::raw));
}

void report::check_data_target(const std::string &target, data_format f) const {
    if (json_ && target == "-" && f == data_format::raw)
        throw usage_error("--json cannot carry raw bytes: use --format hex or base64, or --output FILE");
}

void report::finish() {
    if (json_)
        print_json(object_);
    std::fflush(stdout);
}

void report::fail(const failure &f) {
    std::string line = "r5tool: " + std::string(f.what());
    if (f.tries_left())
        line += " (" + std::to_string(*f.tries_left()) + " tries left)";
    // Standard output is flushed first, so text already printed appears before the error line when
    // both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    if (!json_)
        return;
    Json::Value e(Json::objectValue);
    e["message"] = f.what();
    e["exitCode"] = static_cast<int>(f.code());
    if (f.status()) {
        e["status"] = status_hex(*f.status());
        e["statusValue"] = static_cast<Json::UInt>(*f.status());
        if (const char *name = status_name(*f.status()))
            e["statusName"] = name;
        e["statusMeaning"] = status_meaning(*f.status());
    }
    if (f.tries_left())
        e["triesLeft"] = static_cast<Json::UInt>(*f.tries_left());
    Json::Value top(Json::objectValue);
    top["error"] = e;
    print_json(top);
    std::fflush(stdout);
}

// strnlen reads at most size bytes, so a field filled to its end without a NUL gives all size
// bytes; a 4-byte field "AB\0\0" gives "AB".
std::string field_text(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace r5tool
