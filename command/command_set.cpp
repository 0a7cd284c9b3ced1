// Which commands the exchange may send again after a lost reply.
#include "command/command_set.h"

#include <cstring>

namespace r5 {

namespace {

constexpr resend_rule repeatable = resend_rule::repeatable;
constexpr resend_rule once = resend_rule::once;

// One row per command of the set. Why each is or is not repeatable:
const command_rule rules[] = {
    // Reads: nothing on the token changes.
    {"GetDevInfo", repeatable},
    {"ReadOemInfo", repeatable},
    {"GetPinInfo", repeatable},
    {"GetFileInfo", repeatable},
    {"ReadFile", repeatable},
    {"CryptReadFile", repeatable},
    {"GetAppExtenedInfo", repeatable},
    // Settings that a second run sets to the same value again.
    {"SetLabel", repeatable},
    {"LedControl", repeatable},
    // A new challenge replaces the one before it; the host uses the
    // challenge of the reply it received, which is the token's latest.
    {"GenRandom", repeatable},
    // Opening an existing application or container again gives the same
    // ID; closing an application again finds its session already ended.
    {"OpenApplication", repeatable},
    {"OpenContainer", repeatable},
    {"CloseApplication", repeatable},
    // A piece of a file written again writes the same bytes at the same
    // offset (the enciphered area: the same plain bytes under the same key,
    // block by block), and the whole write runs under the command lock, so
    // nothing else can have written the range in between.
    {"WriteFile", repeatable},
    {"CryptWriteFile", repeatable},
    // A second run finds the key gone and says so; the caller takes "not
    // found" after a resend as done.
    {"DestroySessionKey", repeatable},
    // Each run makes another key: a resend would leave one the host never
    // hears of.
    {"SetSessionKey", once},
    {"SetSessionKeyFromFile", once},
    // Each proof spends the token's challenge: a resent proof is refused and
    // costs a try. VerifyPin is tried again with a fresh challenge and proof
    // by its operation, never resent.
    {"VerifyPin", once},
    {"ChangePin", once},
    {"UnblockPin", once},
    {"RemoteUnblockPin", once},
    // One digest and one cipher message in progress: a resent step would
    // feed the same data twice or end the message early.
    {"DigestInit", once},
    {"DigestUpdate", once},
    {"DigestFileUpdate", once},
    {"DigestFinal", once},
    {"EncryptInit", once},
    {"EncryptUpdate", once},
    {"EncryptFinal", once},
    {"DecryptInit", once},
    {"DecryptUpdate", once},
    {"DecryptFinal", once},
};

}  // namespace

resend_rule resend_rule_of(const char *name) {
    if (name == nullptr)
        return once;
    // Every exchange asks: a differing first letter settles most rows
    // without a string comparison.
    for (const command_rule &r : rules) {
        if (r.name[0] == name[0] && std::strncmp(r.name, name, command_name_max) == 0)
            return r.rule;
    }
    return once;
}

const command_rule *command_rules(size_t *count) {
    if (count != nullptr)
        *count = sizeof(rules) / sizeof(rules[0]);
    return rules;
}

}  // namespace r5
