// The status-word table and the lookups over it.
#include "command/status_words.h"

#include <iterator>

#include "command/exchange.h"

namespace r5 {

namespace {

// A mask with all 16 bits set, so a row that uses it matches only its own word.
constexpr uint16_t exact = 0xFFFF;

// A row matches a word when word & mask equals the row's word, and the first matching row in this
// order wins. The last row's mask 0xFFF0 covers 0x63C0 to 0x63CF: 0x63C3 & 0xFFF0 = 0x63C0, so
// every verification failure maps to SAR_FAIL whatever the tries left. Several words share one
// status: 0x6A94 gives SAR_COND_6A91, and in host builds 0x6F0C and 0x6F0D give the statuses of
// 0x6F02 and 0x6F01. The row count depends on R5_HOST_BUILD.
const status_word_row rows[] = {
    {0x9000, exact, SAR_OK, "success"},
    // Words the exchange makes itself; never sent by the token.
    {sw_encode_failed, exact, SAR_FAIL, "command could not be encoded (Lc or Le out of range)"},
    {sw_not_listed, exact, SAR_FAIL, "device is not listed"},
    {sw_send_failed, exact, SAR_FAIL, "send failed, or the device was found lost"},
    {sw_receive_failed, exact, SAR_FAIL, "no reply could be read"},
    {sw_short_reply, exact, SAR_FAIL, "reply shorter than a status word"},
    {sw_outcome_unknown, exact, SAR_FAIL, "sent once and its reply was lost: outcome unknown"},
    // The token's answers.
    {0x6581, exact, SAR_UNKNOWNERR, "memory failure"},
    {0x6700, exact, SAR_INDATALENERR, "wrong length"},
    {0x6982, exact, SAR_USER_NOT_LOGGED_IN, "security status not satisfied"},
    {0x6983, exact, SAR_PIN_LOCKED, "authentication method blocked"},
    {0x6984, exact, SAR_INDATAERR, "referenced data invalid"},
    {0x6A80, exact, SAR_INVALIDPARAMERR, "incorrect parameters in the data field"},
    {0x6A84, exact, SAR_NO_ROOM, "not enough memory space"},
    {0x6A86, exact, SAR_UNKNOWNERR, "incorrect parameters P1-P2"},
    {0x6A88, exact, SAR_APPLICATION_NOT_EXISTS, "referenced data not found"},
    {0x6A89, exact, SAR_APPLICATION_EXISTS, "application already exists"},
    {0x6A8B, exact, SAR_APPLICATION_NOT_EXISTS, "application not found"},
    {0x6A8C, exact, SAR_KEYNOTFOUNDERR, "key not found"},
    {0x6A91, exact, SAR_COND_6A91, "token condition 6A91"},
    {0x6A92, exact, SAR_FILE_ALREADY_EXIST, "file already exists"},
    {0x6A93, exact, SAR_FILE_NOT_EXIST, "file not found"},
    {0x6A94, exact, SAR_COND_6A91, "token condition 6A94"},
    {0x6A95, exact, SAR_KEYNOTFOUNDERR, "key handle not found"},
    {0x6A96, exact, SAR_CERTNOTFOUNDERR, "certificate not found"},
    {0x6A98, exact, SAR_HASHNOTEQUALERR, "hash not equal"},
    {0x6A9A, exact, SAR_COND_6A9A, "token condition 6A9A"},
    {0x6B00, exact, SAR_COND_6B00, "offset beyond the end of the file"},
    {0x6E00, exact, SAR_UNKNOWNERR, "class not supported"},
    {0x6E01, exact, SAR_BUFFER_TOO_SMALL, "buffer too small"},
    {0x6E02, exact, SAR_COND_6E02, "token condition 6E02"},
    {0x6F01, exact, SAR_COND_6F01, "token condition 6F01"},
    {0x6F02, exact, SAR_COND_6F02, "token condition 6F02"},
#ifdef R5_HOST_BUILD
    {0x6F09, exact, SAR_COND_6F09, "token condition 6F09"},
    {0x6F0A, exact, SAR_COND_6F0A, "token condition 6F0A"},
    {0x6F0B, exact, SAR_COND_6F0B, "token condition 6F0B"},
    {0x6F0C, exact, SAR_COND_6F02, "token condition 6F0C"},
    {0x6F0D, exact, SAR_COND_6F01, "token condition 6F0D"},
#endif
    // Verification failed; the low nibble is the number of tries left. The
    // PIN operations read it (pin_status); anywhere else it is a failure.
    {0x63C0, 0xFFF0, SAR_FAIL, "verification failed; tries left in the low nibble"},
};

}  // namespace

// Hands out the table itself along with its length, which is written only when count is non-null.
// The length includes the five host-only rows when R5_HOST_BUILD is defined.
const status_word_row *status_word_table(size_t *count) {
    if (count != nullptr)
        *count = std::size(rows);
    return rows;
}

// A value above 0xFFFF cannot be a 16-bit status word, so it finds no row. Otherwise a linear scan
// returns the first row whose masked compare matches.
const status_word_row *find_status_word(uint32_t sw) {
    if (sw > 0xFFFF)
        return nullptr;
    for (const status_word_row &row : rows) {
        if ((sw & row.mask) == row.word)
            return &row;
    }
    return nullptr;
}

// A word with no row, such as 0x6A87, yields status_word_default instead of failing the lookup.
status_t map_status_word(uint32_t sw) {
    const status_word_row *row = find_status_word(sw);
    return row != nullptr ? row->status : status_word_default;
}

// Uses the same lookup as map_status_word, so the text and the status always come from the same
// row. An unmatched word gives status_word_unknown_text, never null.
const char *status_word_text(uint32_t sw) {
    const status_word_row *row = find_status_word(sw);
    return row != nullptr ? row->text : status_word_unknown_text;
}

}  // namespace r5
