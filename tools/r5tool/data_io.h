// Bytes in and out of r5tool: files and the standard streams, and the three
// encodings of data (raw bytes, hex, Base64).
//
// Data on standard input and output is hex unless --format says otherwise;
// data in files is raw unless --format says otherwise. "-" names the
// standard stream. Inputs are bounded: a larger one is refused, not cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace r5tool {

using bytes = std::vector<uint8_t>;

enum class data_format { raw, hex, base64 };

// Largest data input or output r5tool handles (16 MiB).
constexpr size_t max_data_size = 16u << 20;

// "raw", "hex" or "base64"; fails with exit_usage otherwise.
data_format parse_format(const std::string &text, const char *option);
// The format of a target when none was asked for: raw for a file, hex for a
// standard stream.
data_format default_format(const std::string &target);
const char *format_name(data_format f);

// Reads a whole file ("-": standard input) of at most limit bytes; what
// names the contents in messages. exit_file_error when it cannot be read,
// exit_bad_data when it is larger.
std::string read_input_text(const std::string &path, size_t limit, const std::string &what);

// Writes bytes to a file (made with mode 0600 when new; "-": standard
// output); exit_file_error when it cannot.
void write_output_text(const std::string &path, const std::string &data);

// Hex (upper or lower case, white space ignored) and Base64 (RFC 4648, with
// "=" padding, white space ignored) to bytes; exit_bad_data with the place of
// the fault otherwise.
bytes decode(const std::string &text, data_format f, const std::string &what);
// Bytes to text: hex in lower case, Base64 with padding, raw unchanged. Hex
// and Base64 end with a line end when line_end is set.
std::string encode(const bytes &data, data_format f, bool line_end);

// Reads and decodes one input.
bytes read_data(const std::string &path, data_format f, const std::string &what,
                size_t limit = max_data_size);

}  // namespace r5tool
