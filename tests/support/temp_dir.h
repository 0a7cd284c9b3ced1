// temp_dir: a private directory for one test, removed with everything in it
// when the object goes (mkdtemp under /tmp on Linux, a directory of a unique
// name under the user's temporary directory on Windows).
#pragma once

#include <string>

namespace r5::test {

class temp_dir {
public:
    explicit temp_dir(const std::string &prefix = "r5test");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

// Removes a file tree; no error when it does not exist.
void remove_tree(const std::string &path);

}  // namespace r5::test
