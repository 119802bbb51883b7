// The host's terminal-services session: a per-user channel directory that only its owner
// may write, so no other user can plant an endpoint or take the single-instance lock.
#include "platform/os/session.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/client_address.h"

namespace mmr::os {

std::string SessionChannelDirectory() {
    const char* dir = std::getenv("MMR_CHANNEL_DIR");
    if (dir != nullptr && dir[0] != '\0')
        return dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return std::string(runtime) + "/mmr";
    return "/tmp/mmr-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

bool PrepareSessionChannelDirectory(const std::string& dir, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = "session channel directory " + dir + ": " + why;
        return false;
    };
    if (dir.empty())
        return fail("empty path");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(std::string("cannot be created: ") + std::strerror(errno));
    struct stat st;
    // lstat: a symbolic link planted in a shared directory such as /tmp must not redirect us.
    if (lstat(dir.c_str(), &st) != 0)
        return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return fail("is not a directory");
    if (st.st_uid != geteuid())
        return fail("is owned by uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
                    ", not by this user (uid " +
                    std::to_string(static_cast<unsigned long>(geteuid())) + ")");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("is writable by group or others (mode " +
                    std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                    std::to_string(st.st_mode & 7) + ")");
    return true;
}

// The host has no terminal server to ask: a session whose client sits on another host names
// it in $MMR_CLIENT_ADDRESS. Without it only local clients can be told apart (by uid).
bool SessionClientAddress(IpAddress* out, std::string* why) {
    const char* text = std::getenv("MMR_CLIENT_ADDRESS");
    if (text == nullptr || text[0] == '\0') {
        *why = "the session names no client address (MMR_CLIENT_ADDRESS is not set)";
        return false;
    }
    IpAddress a;
    if (inet_pton(AF_INET, text, a.bytes) == 1) {
        a.version = 4;
    } else if (inet_pton(AF_INET6, text, a.bytes) == 1) {
        a.version = 6;
    } else {
        *why = std::string("MMR_CLIENT_ADDRESS is not an IP address: ") + text;
        return false;
    }
    *out = a;
    return true;
}

}  // namespace mmr::os
