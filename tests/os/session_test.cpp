/*
 * Checks which path is chosen for the session channel directory and what a directory must be like
 * to be accepted. The path test changes environment variables and puts them back. The others hand
 * PrepareSessionChannelDirectory a path, mostly inside a fresh temporary directory, and look at
 * both the result and the error text, since the text shows that the refusal had the expected
 * cause.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/os/session.h"
#include "tests/os/temp_dir.h"

namespace {

using mmr::os::PrepareSessionChannelDirectory;

TEST(SessionDirectoryTest, PathFollowsEnvironmentOrder) {
    const char* saved_dir = std::getenv("MMR_CHANNEL_DIR");
    const char* saved_xdg = std::getenv("XDG_RUNTIME_DIR");
    // The values are copied because the pointers from getenv may no longer hold them once the
    // variables change. Afterwards the pointers serve only to tell whether a variable was set.
    std::string keep_dir = saved_dir ? saved_dir : "", keep_xdg = saved_xdg ? saved_xdg : "";

    // With both variables set, MMR_CHANNEL_DIR wins and is used as it stands. XDG_RUNTIME_DIR gets
    // "/mmr" appended, and with neither set the path carries the effective user id, as in
    // /tmp/mmr-1000 for user 1000.
    setenv("MMR_CHANNEL_DIR", "/x/chan", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(mmr::os::SessionChannelDirectory(), "/x/chan");
    unsetenv("MMR_CHANNEL_DIR");
    EXPECT_EQ(mmr::os::SessionChannelDirectory(), "/run/user/7/mmr");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(mmr::os::SessionChannelDirectory(), "/tmp/mmr-" + std::to_string(geteuid()));

    saved_dir ? setenv("MMR_CHANNEL_DIR", keep_dir.c_str(), 1) : unsetenv("MMR_CHANNEL_DIR");
    saved_xdg ? setenv("XDG_RUNTIME_DIR", keep_xdg.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
}

TEST(SessionDirectoryTest, CreatesMissingDirectoryPrivate) {
    mmr::test::TempDir tmp;
    std::string dir = tmp.File("chan");
    std::string error;
    ASSERT_TRUE(PrepareSessionChannelDirectory(dir, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(PrepareSessionChannelDirectory(dir, &error)) << "an existing good directory";
}

TEST(SessionDirectoryTest, RefusesUnsafeDirectories) {
    struct Case {
        const char* what;
        mode_t mode;
        const char* expect;
    };
    const Case cases[] = {
        {"group-writable", 0770, "writable by group or others"},
        {"other-writable", 0707, "writable by group or others"},
    };
    for (const Case& c : cases) {
        mmr::test::TempDir tmp;
        std::string dir = tmp.File("chan");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        // mkdir filters its mode through the umask, so 0770 could come out as 0750 under umask
        // 022. chmod sets the exact bits.
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        std::string error;
        EXPECT_FALSE(PrepareSessionChannelDirectory(dir, &error)) << c.what;
        EXPECT_NE(error.find(c.expect), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(dir), std::string::npos) << "names the directory: " << error;
    }
}

TEST(SessionDirectoryTest, RefusesSymlinkAndPlainFile) {
    mmr::test::TempDir tmp;
    // The link leads to a private directory that is fine in itself, so its refusal can only be due
    // to the link.
    std::string real = tmp.File("real"), link = tmp.File("link"), file = tmp.File("file");
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
    std::string error;
    EXPECT_FALSE(PrepareSessionChannelDirectory(link, &error));
    EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
    EXPECT_FALSE(PrepareSessionChannelDirectory(file, &error));
    // The parent "no" does not exist, and missing parents are not created along the way.
    EXPECT_FALSE(PrepareSessionChannelDirectory(tmp.File("no/parent"), &error));
    EXPECT_NE(error.find("cannot be created"), std::string::npos) << error;
}

TEST(SessionDirectoryTest, RefusesForeignOwner) {
    // A directory owned by root (or by anyone else when the tests run as root) must be
    // refused. "/" is root-owned and not writable by others on any sane system.
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    std::string error;
    if (geteuid() == st.st_uid) {
        // Running as root: make a directory owned by another uid.
        mmr::test::TempDir tmp;
        std::string dir = tmp.File("foreign");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(PrepareSessionChannelDirectory(dir, &error));
    } else {
        EXPECT_FALSE(PrepareSessionChannelDirectory("/", &error));
    }
    EXPECT_NE(error.find("not by this user"), std::string::npos) << error;
}

}  // namespace
