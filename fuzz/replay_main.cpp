// Runs a fuzz harness over stored inputs without libFuzzer: every regular
// file of each directory (or each file) named on the command line is read
// and handed to LLVMFuzzerTestOneInput once. Lets the normal build and CTest
// exercise the harnesses over their seed corpus on every run.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool is_dir(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files of dir, sorted so that runs are repeatable.
std::vector<std::string> list_files(const std::string &dir) {
    std::vector<std::string> files;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return files;
    while (const dirent *e = ::readdir(d)) {
        std::string path = dir + "/" + e->d_name;
        struct stat st {};
        if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(path);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s corpus-dir-or-file...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::vector<std::string> files = is_dir(arg) ? list_files(arg) : std::vector<std::string>{arg};
        for (const std::string &path : files) {
            std::vector<uint8_t> input;
            if (!read_file(path, input)) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++ran;
        }
    }
    // An empty or missing corpus would make the run prove nothing.
    if (ran == 0) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::printf("ran %zu inputs\n", ran);
    return 0;
}
