/*
 * Wipes secrets by zeroing a string's whole capacity with explicit_bzero; moves swap the buffers,
 * so the PIN bytes are never copied.
 */
#include "secret.h"

#include <string.h>

namespace r5tool {

void wipe_string(std::string &s) {
    // Growing to capacity also covers bytes left past the end by longer earlier contents.
    s.resize(s.capacity());
    if (!s.empty())
        explicit_bzero(&s[0], s.size());
    s.clear();
}

secret::secret(secret &&other) noexcept { text_.swap(other.text_); }

secret &secret::operator=(secret &&other) noexcept {
    if (this != &other) {
        wipe();
        text_.swap(other.text_);
    }
    return *this;
}

void secret::wipe() { wipe_string(text_); }

}  // namespace r5tool
