/*
 * Wraps a jsoncpp Json::Value for reading requests and writing replies. CDataUnPacking keeps the
 * parsed value only when it is an object. Every read goes through member, which returns null for a
 * missing name, so each reader handles absence itself. read_bytes reuses read_text for the string
 * and base64_decode for its content. CDataPacking fills an object, and styled serializes it.
 */
#include "plugin/data_packing.h"

#include <exception>
#include <limits>

#include "plugin/base64.h"

namespace r5::plugin {

CDataUnPacking::CDataUnPacking(const std::string &text) {
    Json::Reader reader;
    Json::Value parsed;
    try {
        // The false argument tells the reader not to collect comments.
        reader.parse(text, parsed, false);
    } catch (const std::exception &) {
        return;  // nesting too deep for the reader: read as empty
    }
    if (parsed.isObject())
        root_ = std::move(parsed);
}

const Json::Value *CDataUnPacking::member(const char *name) const {
    if (!root_.isObject())
        return nullptr;
    // find with an explicit end looks a member up without inserting one, unlike operator[], so
    // reading never changes root_.
    return root_.find(name, name + std::char_traits<char>::length(name));
}

bool CDataUnPacking::read_text(const char *name, std::string &out) const {
    const Json::Value *v = member(name);
    if (v == nullptr || v->isNull()) {
        out.clear();
        return true;
    }
    switch (v->type()) {
    case Json::stringValue: {
        const char *begin = nullptr;
        const char *end = nullptr;
        if (!v->getString(&begin, &end))
            return false;
        // The begin and end pointers carry the length, so embedded zero bytes are kept.
        out.assign(begin, static_cast<size_t>(end - begin));
        return true;
    }
    case Json::booleanValue: out = v->asBool() ? "true" : "false"; return true;
    default: return false;
    }
}

bool CDataUnPacking::read_number(const char *name, uint32_t &out) const {
    const Json::Value *v = member(name);
    if (v == nullptr || v->isNull()) {
        out = 0;
        return true;
    }
    constexpr uint32_t top = std::numeric_limits<uint32_t>::max();
    switch (v->type()) {
    case Json::booleanValue: out = v->asBool() ? 1 : 0; return true;
    case Json::intValue: {
        Json::Int64 i = v->asInt64();
        // Negative values and values above 4294967295 are rejected: -1 and 4294967296 both give
        // false.
        if (i < 0 || static_cast<Json::UInt64>(i) > top)
            return false;
        out = static_cast<uint32_t>(i);
        return true;
    }
    case Json::uintValue: {
        Json::UInt64 u = v->asUInt64();
        if (u > top)
            return false;
        out = static_cast<uint32_t>(u);
        return true;
    }
    case Json::realValue: {
        double d = v->asDouble();
        // Written as a negated range test so that NaN, which fails both comparisons, is also
        // rejected. The cast then truncates, so 3.9 reads as 3.
        if (!(d >= 0.0 && d <= static_cast<double>(top)))
            return false;
        out = static_cast<uint32_t>(d);
        return true;
    }
    default: return false;
    }
}

status_t CDataUnPacking::read_bytes(const char *name, size_t capacity, std::vector<uint8_t> &out) const {
    const Json::Value *v = member(name);
    if (v == nullptr || v->isNull()) {
        out.clear();
        return SAR_OK;
    }
    // Checked before read_text, which would otherwise turn a boolean into "true" or "false" and
    // accept it.
    if (!v->isString())
        return SAR_INVALIDPARAMERR;
    std::string text;
    if (!read_text(name, text))
        return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> decoded;
    if (!base64_decode(text, decoded))
        return SAR_INVALIDPARAMERR;
    // The limit applies to the decoded length, not to the Base64 text.
    if (decoded.size() > capacity)
        return SAR_INDATALENERR;
    out.swap(decoded);
    return SAR_OK;
}

void CDataPacking::set_text(const char *name, const std::string &value) { root_[name] = Json::Value(value); }

void CDataPacking::set_integer(const char *name, uint32_t value) {
    // Stored as unsigned, so values above 2147483647 are written without a sign.
    root_[name] = Json::Value(static_cast<Json::UInt>(value));
}

void CDataPacking::set_bytes(const char *name, const uint8_t *data, size_t len) {
    // A zero length yields an empty string, because base64_encode returns empty for len 0.
    root_[name] = Json::Value(base64_encode(data, len));
}

// Reset to an empty object rather than null, so styled still writes an object.
void CDataPacking::clear() { root_ = Json::Value(Json::objectValue); }

std::string CDataPacking::styled() const {
    Json::StyledWriter writer;
    return writer.write(root_);
}

}  // namespace r5::plugin
