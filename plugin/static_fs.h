// The file-system calls of the static site (static_files.h), one file per
// platform: static_fs_posix.cpp on Linux, platform/windows/static_fs.cpp on
// Windows. Paths handed back are absolute, with every link resolved and '/'
// between their parts, so that the site's rules (inside the root, no hidden
// segment) read them alike on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace r5::plugin::static_fs {

enum class kind { missing, directory, regular, other };

// Which file a path is, whatever name reaches it.
struct identity {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const identity &o) const { return device == o.device && file == o.file; }
};

// The resolved form of path; false when it does not exist.
bool resolve(const std::string &path, std::string &out);

// What path is, following links.
kind kind_of(const std::string &path);

// The identity of the file path names; false when it cannot be read.
bool identity_of(const std::string &path, identity &out);

enum class read_result { ok, not_regular, too_large };

// Opens path without following a link in its last part and without
// waiting on a pipe, and, when it is a regular file, stores its identity in
// id and, when it is at most max bytes, its contents in body.
read_result read_file(const std::string &path, size_t max, std::string &body, identity &id);

}  // namespace r5::plugin::static_fs
