// UTF-8 text as the UTF-16 the wide Windows calls take (file names, pipe
// names). Text that is not valid UTF-8, or too long for the conversion
// call, gives an empty string, which no wide call accepts as a name.
#pragma once

#include <string>

namespace r5::platform::windows {

std::wstring utf8_to_wide(const std::string &text);

}  // namespace r5::platform::windows
