/*
 * Looks up library statuses in a table built from the header's QUIBEX_STATUS_LIST list, giving
 * each status its name, meaning and hex form; describe_status joins the meaning and the hex value
 * for failure messages.
 */
#include "status_text.h"

#include <cstdio>

#include "quibex_api.h"

namespace r5tool {

namespace {

struct status_row {
    uint32_t value;
    const char *name;
    const char *meaning;
};

// Each list entry becomes a row of its value, its identifier as a string (by #code) and its text.
#define R5TOOL_STATUS_ROW(code, text) {code, #code, text},
constexpr status_row status_rows[] = {QUIBEX_STATUS_LIST(R5TOOL_STATUS_ROW)};
#undef R5TOOL_STATUS_ROW

// A linear search returning the first row with the value.
const status_row *find_row(uint32_t status) {
    for (const status_row &row : status_rows)
        if (row.value == status)
            return &row;
    return nullptr;
}

}  // namespace

const char *status_name(uint32_t status) {
    const status_row *row = find_row(status);
    return row != nullptr ? row->name : nullptr;
}

const char *status_meaning(uint32_t status) {
    const status_row *row = find_row(status);
    return row != nullptr ? row->meaning : "unknown status";
}

std::string status_hex(uint32_t status) {
    // 16 bytes hold "0x", eight hex digits and the terminating NUL.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

std::string describe_status(uint32_t status) {
    return std::string(status_meaning(status)) + " (status " + status_hex(status) + ")";
}

}  // namespace r5tool
