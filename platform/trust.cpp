// The owner, mode and peer checks.
#include "platform/trust.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace r5::platform {

// Root (uid 0) and the effective user are the only trusted owners; the real uid is not consulted.
bool trusted_uid(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool trusted_node(const struct stat &st, std::string *why) {
    if (!trusted_uid(st.st_uid)) {
        *why = "owned by uid " + std::to_string(st.st_uid) + ", neither this user (" +
               std::to_string(geteuid()) + ") nor root";
        return false;
    }
    // Only the group and other write bits are refused, and read or execute bits are allowed.
    // Example: 0775 fails as writable by its group, 0757 as writable by others, and 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        *why = std::string("writable by ") + ((st.st_mode & S_IWOTH) != 0 ? "others" : "its group") +
               " (mode " + mode + ")";
        return false;
    }
    return true;
}

bool trusted_peer(int fd, std::string *why) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the credentials the peer had when it connected. A reply of the wrong size
    // is refused like a failed call.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        *why = std::string("peer credentials unavailable: ") + std::strerror(errno);
        return false;
    }
    if (!trusted_uid(cred.uid)) {
        *why = "peer process " + std::to_string(cred.pid) + " runs as uid " + std::to_string(cred.uid) +
               ", neither this user (" + std::to_string(geteuid()) + ") nor root";
        return false;
    }
    return true;
}

}  // namespace r5::platform
