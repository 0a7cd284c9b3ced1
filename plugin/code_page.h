// Conversion between UTF-8 (JSON text) and the code pages the token's text
// is kept in.
//
// The ANSI and OEM code pages are those the environment names in
// R5_ANSI_CODEPAGE and R5_OEM_CODEPAGE, else the platform's own: the
// system's on Windows; CP936 (GBK) on Linux, which has none. Names are
// iconv's ("CP936", "UTF-8", "GBK", ...); the Windows build knows the usual
// ones and any "CPnnn". Text that does not convert fails: nothing is dropped
// or replaced.
#pragma once

#include <string>

namespace r5::plugin {

std::string ansi_code_page();
std::string oem_code_page();

// The platform's own ANSI (oem false) or OEM code page.
std::string platform_code_page(bool oem);

// False when the input is not valid in the source code page or has a
// character the target cannot hold.
bool convert_text(const std::string &from_code, const std::string &to_code, const std::string &in,
                  std::string &out);

bool utf8_to_oem(const std::string &in, std::string &out);
bool ansi_to_utf8(const std::string &in, std::string &out);

}  // namespace r5::plugin
