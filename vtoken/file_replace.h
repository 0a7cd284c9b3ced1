// Atomic replacement of a small file: the new contents go to PATH.new,
// are flushed to the disk and renamed over PATH, so that a reader sees the
// old file or the new one, never a mixture.
#pragma once

#include <string>

namespace r5::vtoken {

// False on failure (PATH.new removed, PATH untouched), with errno set where
// the system gives one.
bool replace_file(const std::string &path, const std::string &text);

}  // namespace r5::vtoken
