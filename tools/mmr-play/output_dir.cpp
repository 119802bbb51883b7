/*
 * Creates the folder with its missing parents, then examines both the name and what it leads to.
 * The checks run in a fixed order and the first that fails supplies the message, so a later one
 * can rely on the earlier ones having passed.
 */
#include "tools/mmr-play/output_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace mmr::play {

bool PrepareOutputFolder(const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot make the output folder " + dir + ": " + ec.message();
        return false;
    }
    // lstat describes the name itself and stat the folder behind it; for a symbolic link the two
    // can have different owners, and both matter below.
    struct stat link {};
    struct stat st {};
    if (::lstat(dir.c_str(), &link) != 0 || ::stat(dir.c_str(), &st) != 0) {
        *error = "cannot examine the output folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    const uid_t me = ::geteuid();
    // A link someone else placed could point anywhere, at a folder of this user's too.
    if (S_ISLNK(link.st_mode) && link.st_uid != me && link.st_uid != 0) {
        *error = "the output folder " + dir + " is a symbolic link of uid " +
                 std::to_string(link.st_uid) + ", not of this user";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = "the output folder " + dir + " is not a folder";
        return false;
    }
    if (st.st_uid != me) {
        *error = "the output folder " + dir + " belongs to uid " + std::to_string(st.st_uid) +
                 ", not to this user";
        return false;
    }
    // One write bit for group or others is enough to refuse: 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the output folder " + dir + " can be written by other users";
        return false;
    }
    // Ownership doesn't imply write permission: the mode may be 0555 or the file system mounted
    // read-only.
    if (::access(dir.c_str(), W_OK) != 0) {
        *error = "cannot write the output folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace mmr::play
