// The status-word table: every status word the command layer knows (the
// token's answers and the words the exchange makes itself), each with the
// status code it maps to and a short text for diagnostics. Both the mapping
// of replies and the log lines read this one table.
//
// A row matches a word w when (w & mask) == word; rows are searched in
// order, so exact rows come before the families (63Cx). A word no row
// matches maps to status_word_default and reads status_word_unknown_text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "command/status.h"

namespace r5 {

struct status_word_row {
    uint16_t word;
    uint16_t mask;
    status_t status;
    const char *text;
};

constexpr status_t status_word_default = SAR_FAIL;
constexpr const char status_word_unknown_text[] = "unknown status word";

// The table in search order; *count receives its number of rows.
const status_word_row *status_word_table(size_t *count);

// The first row matching sw, or null.
const status_word_row *find_status_word(uint32_t sw);

// Status code for a status word (status_word_default when none matches).
status_t map_status_word(uint32_t sw);

// Short text for a status word (status_word_unknown_text when none matches).
const char *status_word_text(uint32_t sw);

}  // namespace r5
