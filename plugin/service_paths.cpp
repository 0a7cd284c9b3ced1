/*
 * Finds the service's locations from the environment and falls back to fixed defaults; an unset
 * variable and an empty one are treated alike.
 */
#include "plugin/service_paths.h"

#include <cstdlib>

#include "plugin/module_path.h"

#ifndef R5_WWW_DEFAULT
#define R5_WWW_DEFAULT "/usr/local/share/R5Plugind32/www"
#endif

namespace r5::plugin {

namespace {

// Because an empty value counts as unset, R5_WWW_DIR="" still gives the built-in default.
const char *nonempty_env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

std::string document_root() {
    if (const char *dir = nonempty_env("R5_WWW_DIR"))
        return dir;
    return R5_WWW_DEFAULT;
}

std::string certificate_file() {
    if (const char *file = nonempty_env("R5_CERT_FILE"))
        return file;
    return certificate_path();
}

std::string origin_list_file() {
    std::string base;
    if (const char *config = nonempty_env("XDG_CONFIG_HOME"))
        base = config;
    else if (const char *home = nonempty_env("HOME"))
        base = std::string(home) + "/.config";
    else
        return std::string();
    // For example, HOME=/home/u with no XDG_CONFIG_HOME gives
    // "/home/u/.config/r5plugin/allowed-origins".
    return base + "/r5plugin/allowed-origins";
}

}  // namespace r5::plugin
