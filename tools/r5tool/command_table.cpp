/*
 * Declares every r5tool command as one command_spec row: its words, the synopsis and allowed count
 * of positional arguments, a summary and optional details for --help, the options it accepts and
 * its handler. Options used by several commands are defined once in the unnamed namespace and
 * copied into each row that takes them; options used by one command are written inline in its row.
 * parse_command and command_help read a row to parse and document that command, so adding an
 * option to a row is all it takes for it to be parsed and listed in help.
 */
#include "commands.h"

namespace r5tool {

namespace {

// find_long and find_short search only the row's own options (besides --json and --help), so a
// command that does not list an option here rejects it as unknown.
const option_spec token_opt = {"token", 't', "UID", "the token to use (default: the only one attached)"};
// A null value placeholder makes this a flag: "--admin" or "-a" is stored in invocation::flags and
// any attached value is refused.
const option_spec admin_opt = {"admin", 'a', nullptr, "use the administrator PIN"};
// The three PIN-file options have no letter, so only their long names work; they are the names
// check_one_stdin counts when several inputs ask for "-".
const option_spec pin_opt = {"pin-file", 0, "FILE",
                             "the user PIN's file (\"-\": standard input); else $R5TOOL_PIN, else a prompt"};
const option_spec admin_pin_opt = {"admin-pin-file", 0, "FILE",
                                   "the administrator PIN's file; else $R5TOOL_ADMIN_PIN, else a prompt"};
const option_spec new_pin_opt = {"new-pin-file", 0, "FILE",
                                 "the new PIN's file; else $R5TOOL_NEW_PIN, else a prompt (twice)"};
const option_spec input_opt = {"input", 'i', "FILE", "read the data from FILE (default: standard input)"};
const option_spec output_opt = {"output", 'o', "FILE", "write the data to FILE (default: standard output)"};
// The default named in the help text is the one default_format in data_io applies: hex when the
// path is "-", raw otherwise.
const option_spec format_opt = {
    "format", 'f', "FORMAT", "raw, hex or base64 (default: hex on standard input and output, raw in files)"};
// Commands with both an input and an output take these two instead of --format, so each side can
// use its own format.
const option_spec in_format_opt = {"in-format", 0, "FORMAT", "format of the input: raw, hex or base64"};
const option_spec out_format_opt = {"out-format", 0, "FORMAT", "format of the output: raw, hex or base64"};
const option_spec offset_opt = {"offset", 0, "N", "where to start in the area (default 0)"};
// parse_command has no notion of a required option; "(required)" is only help text and the check
// belongs to the handler.
const option_spec method_opt = {"method", 'm', "METHOD", "the cipher: a name below or a number (required)"};
const option_spec padding_opt = {"padding", 'p', "PADDING", "pkcs (default) or none"};
const option_spec key_file_opt = {"key-file", 'k', "FILE",
                                  "the main key (24 or 32 bytes, raw or hex); else $R5TOOL_RESET_KEY (hex)"};

// Used as the details of both encrypt and decrypt. command_help puts a newline before it and
// "\nOptions:" after it, so its trailing newline gives the blank line before the options list,
// like every other non-empty details text here.
const char *const cipher_details = "METHOD: des-ecb des-cbc 2des-ecb 2des-cbc 3des-ecb 3des-cbc aes128-ecb\n"
                                   "aes128-cbc aes192-ecb aes192-cbc aes256-ecb aes256-cbc sm4-ecb, or the\n"
                                   "method's number (0x2001). The key is the token's main key; no PIN is\n"
                                   "needed.\n";

}  // namespace

// A function-local static is built once, on the first call, and the returned reference stays valid
// for the rest of the program.
const std::vector<command_spec> &command_table() {
    // Rows with 0 and 0 arguments reject any positional argument; "read", "write" and "random"
    // take exactly one, whose meaning only the handler checks. Multi-word rows such as "user-info
    // set" appear as they are in usage lines and in the "Try 'r5tool ... --help'" hint. The byte
    // limits in the user-info set help text are only words: the checks use text_fields in
    // cmd_user_info.cpp, derived from UserInfo's array sizes, so both must change together.
    // Letters are per row, which is why 'r' can mean --request in two rows and --response in
    // another.
    static const std::vector<command_spec> table = {
        {"list", "", 0, 0, "List the attached tokens, one uid a line.", "", {}, run_list},
        {"info",
         "",
         0,
         0,
         "Show a token's uid, kind, firmware, label and PIN tries left.",
         "",
         {token_opt},
         run_info},
        {"verify",
         "",
         0,
         0,
         "Check the user PIN (or with --admin the administrator PIN).",
         "A wrong PIN takes a try; the tries left are shown.\n",
         {token_opt, admin_opt, pin_opt, admin_pin_opt},
         run_verify},
        {"change-pin",
         "",
         0,
         0,
         "Change the user PIN (or with --admin the administrator PIN).",
         "",
         {token_opt, admin_opt, pin_opt, admin_pin_opt, new_pin_opt},
         run_change_pin},
        {"unblock",
         "",
         0,
         0,
         "Set a new user PIN with the administrator PIN, unblocking it.",
         "",
         {token_opt, admin_pin_opt, new_pin_opt},
         run_unblock},
        {"retries",
         "",
         0,
         0,
         "Show the tries left of the user and administrator PINs.",
         "",
         {token_opt},
         run_retries},
        {"read",
         "user|secure",
         1,
         1,
         "Read the user or the secure storage area.",
         "The user area needs no PIN; the secure area needs the user PIN (its\n"
         "content in clear) or, with --admin, the administrator PIN (its content as\n"
         "stored). Without --length, everything from the offset to the end.\n",
         {token_opt,
          admin_opt,
          pin_opt,
          admin_pin_opt,
          offset_opt,
          {"length", 'n', "N", "read at most N bytes"},
          output_opt,
          format_opt},
         run_read},
        {"write",
         "user|secure",
         1,
         1,
         "Write the user or the secure storage area.",
         "The user area and the secure area take the user PIN; with --admin the\n"
         "secure area is written as stored, with the administrator PIN. Data\n"
         "longer than the area is refused and nothing is written.\n",
         {token_opt, admin_opt, pin_opt, admin_pin_opt, offset_opt, input_opt, format_opt},
         run_write},
        {"random",
         "LENGTH",
         1,
         1,
         "Draw LENGTH random bytes from the token (at most 1048576).",
         "",
         {token_opt, output_opt, format_opt},
         run_random},
        {"encrypt",
         "",
         0,
         0,
         "Encrypt data on the token under its main key.",
         cipher_details,
         {token_opt, method_opt, padding_opt, input_opt, in_format_opt, output_opt, out_format_opt},
         run_encrypt},
        {"decrypt",
         "",
         0,
         0,
         "Decrypt data on the token under its main key.",
         cipher_details,
         {token_opt, method_opt, padding_opt, input_opt, in_format_opt, output_opt, out_format_opt},
         run_decrypt},
        {"digest",
         "",
         0,
         0,
         "SHA-1 of the data followed by the token's secret seed (user PIN).",
         "",
         {token_opt, pin_opt, input_opt, in_format_opt, output_opt, out_format_opt},
         run_digest},
        {"user-info get", "", 0, 0, "Show the user-information record.", "", {token_opt}, run_user_info_get},
        {"user-info set",
         "",
         0,
         0,
         "Change fields of the user-information record (administrator PIN).",
         "Fields not given keep their value. The label is also the token's label.\n",
         {token_opt,
          admin_pin_opt,
          {"label", 0, "TEXT", "label, at most 31 bytes"},
          {"url", 0, "TEXT", "URL, at most 256 bytes"},
          {"company", 0, "TEXT", "company name, at most 64 bytes"},
          {"remarks", 0, "TEXT", "remarks, at most 256 bytes"},
          {"tip", 0, "TEXT", "tip, at most 128 bytes"},
          {"open-type", 0, "N", "the openType number"}},
         run_user_info_set},
        {"reset request",
         "",
         0,
         0,
         "Make a password-reset request for the administrator (no PIN).",
         "The request (152 bytes) names the token and carries --info; send it to\n"
         "the administrator, who answers it with 'r5tool reset respond'.\n",
         {token_opt,
          {"info", 0, "TEXT", "who asks, at most 31 bytes (default empty)"},
          output_opt,
          format_opt},
         run_reset_request},
        {"reset show",
         "",
         0,
         0,
         "Show who made a reset request, and when (administrator, no token).",
         "",
         {key_file_opt, {"request", 'r', "FILE", "the request (default: standard input)"}, in_format_opt},
         run_reset_show},
        {"reset respond",
         "",
         0,
         0,
         "Answer a reset request with a new user PIN (administrator, no token).",
         "Needs the token's main key, its administrator PIN (at most 15 bytes) and\n"
         "the new user PIN (at most 13 bytes). The response is 168 bytes.\n",
         {key_file_opt,
          {"request", 'r', "FILE", "the request (default: standard input)"},
          in_format_opt,
          admin_pin_opt,
          new_pin_opt,
          output_opt,
          out_format_opt},
         run_reset_respond},
        {"reset apply",
         "",
         0,
         0,
         "Set the new user PIN carried by the administrator's response (no PIN).",
         "",
         {token_opt, {"response", 'r', "FILE", "the response (default: standard input)"}, in_format_opt},
         run_reset_apply},
    };
    // Every row above is in this one vector.
    return table;
}

}  // namespace r5tool
