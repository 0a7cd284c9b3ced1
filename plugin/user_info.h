// The user-information record as pages see it: built from JSON text for
// QuibexSetUserInfo and read back one field at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/quibex_api.h"
#include "command/status.h"

namespace r5::plugin {

struct user_info_texts {
    uint32_t open_type = 0;
    std::string label;  // UTF-8
    std::string url;    // stored unconverted
    std::string company_name;
    std::string remarks;
    std::string tip;
};

// Converts label, company name, remarks and tip to the OEM code page and
// fills a zeroed record. SAR_INDATAERR when a text does not convert,
// SAR_INDATALENERR when one does not fit its field with its terminating
// zero; the record is untouched then.
status_t build_user_info(const user_info_texts &texts, UserInfo &out);

// The text of a record field: up to its first zero or the field's end.
std::string field_text(const char *field, size_t size);

}  // namespace r5::plugin
