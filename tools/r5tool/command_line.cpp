/*
 * Turns the arguments that follow a command's words into an invocation, using that command's
 * command_spec, and builds the command's --help text from the same spec. parse_command makes one
 * pass over the arguments, resolving long and short names with find_long and find_short, which
 * also answer for the --json and --help options shared by every command. Valued options land in
 * invocation::values and flags in invocation::flags, both keyed by long name; handlers read them
 * back through value, value_or, number and check_one_stdin. command_help lists the command's own
 * options, then --json and --help, laying each out with help_entry.
 */
#include "command_line.h"

#include <cstdint>

#include "failure.h"

namespace r5tool {

namespace {

// Neither shared option is in any command's options list; find_long tests their names first, so a
// command option named "json" or "help" would never be matched.
const option_spec json_option = {"json", 0, nullptr, "print the result as one JSON object"};
const option_spec help_option = {"help", 'h', nullptr, "show this help"};

const option_spec *find_long(const command_spec &spec, const std::string &name) {
    if (name == json_option.name)
        return &json_option;
    if (name == help_option.name)
        return &help_option;
    for (const option_spec &o : spec.options)
        if (name == o.name)
            return &o;
    return nullptr;
}

// --json has no letter, so only 'h' is shared here; options whose letter is 0 never match.
const option_spec *find_short(const command_spec &spec, char letter) {
    if (letter == help_option.letter)
        return &help_option;
    for (const option_spec &o : spec.options)
        if (o.letter != 0 && o.letter == letter)
            return &o;
    return nullptr;
}

std::string try_help(const command_spec &spec) {
    return "\nTry 'r5tool " + std::string(spec.words) + " --help'.";
}

}  // namespace

// The returned pointer points into the values map and stays valid only while the invocation lives
// and that map is unchanged.
const std::string *invocation::value(const std::string &name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

std::string invocation::value_or(const std::string &name, const std::string &fallback) const {
    const std::string *v = value(name);
    return v != nullptr ? *v : fallback;
}

// Counts what would read standard input: the data source when it is "-", plus each of the three
// PIN-file options whose value is "-" (absent ones count as ""). For example, --input - with
// --pin-file - makes two readers and a usage error.
void invocation::check_one_stdin(const std::string &data_source) const {
    int readers = data_source == "-" ? 1 : 0;
    for (const char *pin : {"pin-file", "admin-pin-file", "new-pin-file"})
        if (value_or(pin, "") == "-")
            ++readers;
    if (readers > 1)
        throw usage_error("only one input can come from standard input (\"-\"): give the others as files");
}

// No sign, spaces or suffix are accepted, and leading zeros are allowed. "0x" alone is too short
// to be hexadecimal and then fails as decimal on the 'x'.
bool parse_number(const std::string &text, uint64_t max, uint64_t &out) {
    if (text.empty())
        return false;
    unsigned base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // Rejects a digit before the value could pass max: with max 255 and "256", v is 25 when d
        // is 6, and (255 - 6) / 10 is 24, so 25 fails; for "255" the bound is 25 and passes.
        // Testing d > max first keeps max - d from wrapping around.
        if (d > max || v > (max - d) / base)
            return false;
        v = v * base + d;
    }
    out = v;
    return true;
}

uint32_t invocation::number(const std::string &name, uint32_t fallback, uint32_t min, uint32_t max) const {
    const std::string *text = value(name);
    if (text == nullptr)
        return fallback;
    uint64_t v = 0;
    // Values above max already fail in parse_number, so one message covers both bounds; the cast
    // below cannot truncate because v is at most max. command must be set, as parse_command does.
    if (!parse_number(*text, max, v) || v < min)
        throw usage_error("--" + name + " takes a number from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not \"" + *text + "\"" + try_help(*command));
    return static_cast<uint32_t>(v);
}

invocation parse_command(const command_spec &spec, const std::vector<std::string> &args, bool &help) {
    invocation inv;
    inv.command = &spec;
    help = false;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An argument that is "-" alone, or shorter than two characters, or does not start with
        // '-', is positional, as is everything after "--"; "-" therefore reaches the handler as an
        // ordinary argument.
        if (options_ended || a.size() < 2 || a[0] != '-') {
            inv.arguments.push_back(a);
            continue;
        }
        if (a == "--") {
            options_ended = true;
            continue;
        }
        const option_spec *opt = nullptr;
        std::string shown;
        std::string value;
        bool has_value = false;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            // Splits at the first '=' only, so the value may hold more '=' signs, and "--name="
            // gives an empty value that still counts as given.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                has_value = true;
            }
            opt = find_long(spec, name);
            shown = "--" + name;
        } else {
            // The characters after the letter are the option's value, so "-n16" means -n with
            // "16". Letters cannot be bundled: "-ah" is -a with the value "h" and fails as a flag
            // given a value.
            opt = find_short(spec, a[1]);
            shown = a.substr(0, 2);
            if (a.size() > 2) {
                value = a.substr(2);
                has_value = true;
            }
        }
        if (opt == nullptr)
            throw usage_error(std::string(spec.words) + ": unknown option " + shown + try_help(spec));
        // Returns at once with whatever was parsed so far.
        if (opt == &help_option) {
            help = true;
            return inv;
        }
        if (opt->value == nullptr) {
            if (has_value)
                throw usage_error(std::string(spec.words) + ": " + shown + " takes no value" +
                                  try_help(spec));
            inv.flags.insert(opt->name);
            continue;
        }
        if (!has_value) {
            if (i + 1 >= args.size())
                throw usage_error(std::string(spec.words) + ": " + shown + " needs a value (" + opt->value +
                                  ")" + try_help(spec));
            // The next argument is taken even if it starts with '-', so "--output -" gets "-".
            value = args[++i];
        }
        // A repeated option keeps its last value.
        inv.values[opt->name] = value;
    }
    // The count is checked only after every option, so positional arguments may come before,
    // between or after options.
    if (inv.arguments.size() < spec.min_arguments || inv.arguments.size() > spec.max_arguments) {
        std::string expected = spec.arguments[0] != '\0' ? spec.arguments : "no arguments";
        throw usage_error(std::string(spec.words) + ": expected " + expected + try_help(spec));
    }
    return inv;
}

std::string command_help(const command_spec &spec) {
    std::string text = "usage: r5tool " + std::string(spec.words);
    if (spec.arguments[0] != '\0')
        text += " " + std::string(spec.arguments);
    text += " [OPTIONS]\n" + std::string(spec.summary) + "\n";
    if (spec.details[0] != '\0')
        text += "\n" + std::string(spec.details);
    text += "\nOptions:\n";
    std::vector<const option_spec *> all;
    for (const option_spec &o : spec.options)
        all.push_back(&o);
    all.push_back(&json_option);
    all.push_back(&help_option);
    for (const option_spec *o : all) {
        std::string left = "  ";
        // Options without a letter get four spaces in place of "-x, ", so the long names line up;
        // the text column starts at 30.
        left += o->letter != 0 ? std::string("-") + o->letter + ", " : std::string("    ");
        left += "--" + std::string(o->name);
        if (o->value != nullptr)
            left += " " + std::string(o->value);
        text += help_entry(left, o->help, 30);
    }
    return text;
}

// Text is split at single spaces and no word is ever broken, so a word longer than the room left
// still goes whole on its own line. When left is as wide as width or wider, the text starts on the
// next line, indented by width.
std::string help_entry(const std::string &left, const std::string &text, size_t width) {
    constexpr size_t line_max = 79;
    std::string out = left;
    if (out.size() < width)
        out.resize(width, ' ');
    else
        out += "\n" + std::string(width, ' ');
    size_t column = width;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(pos, end - pos);
        // Wraps when the space and the word would pass column 79: at column 75 a four-letter word
        // would reach 80, so it moves to a new line starting at column width.
        if (!first && column + 1 + word.size() > line_max) {
            out += "\n" + std::string(width, ' ');
            column = width;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
        pos = end + 1;
    }
    return out + "\n";
}

}  // namespace r5tool
