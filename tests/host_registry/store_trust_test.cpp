// A registry store that someone else could have written is not read: another user's file,
// one others may write, one in a folder others may replace it in, a FIFO, a planted lock.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/host/registry/registry_store.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace mmr::test {
namespace {

constexpr const char* kStoreText =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32]\r\n"
    "@=\"/somewhere/else.so\"\r\n";

class StoreTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        ASSERT_EQ(mkdir(shared().c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared().c_str(), 01777), 0);
    }
    std::string shared() const { return dir_.File("shared"); }
    // Reads the store; the error, or "" when it was read.
    static std::string ReadError(const std::string& path) {
        mmr::host::RegistryStore store(path);
        std::shared_ptr<const mmr::host::RegTree> tree;
        std::string error;
        return store.Read(&tree, &error) ? "" : error;
    }

    TempDir dir_{"mmr-store-trust", "/tmp"};  // the other user must reach its shared folder
};

TEST_F(StoreTrustTest, OwnPrivateStoreIsRead) {
    const std::string path = dir_.File("registry.reg");
    std::ofstream(path) << kStoreText;
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ReadError(path), "");
    // In a shared sticky folder (as /tmp) a store of this user's own is still its own.
    const std::string inShared = shared() + "/mine.reg";
    std::ofstream(inShared) << kStoreText;
    EXPECT_EQ(ReadError(inShared), "");
}

struct Untrusted {
    const char* name;
    const char* cause;
};

class UntrustedStoreTest : public StoreTrustTest,
                           public ::testing::WithParamInterface<Untrusted> {};

TEST_P(UntrustedStoreTest, IsRefusedNamingTheCause) {
    const std::string n = GetParam().name;
    std::string path = shared() + "/other.reg";
    if (n == "writable_by_others") {
        std::ofstream(path) << kStoreText;
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    } else if (n == "folder_others_may_write") {
        const std::string open = dir_.File("open");
        ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
        path = open + "/registry.reg";
        std::ofstream(path) << kStoreText;
    } else if (n == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else {
        uid_t other = 0;
        std::string why;
        if (!OtherUser(&other, &why))
            GTEST_SKIP() << why;
        // The other user was first to take the name in the shared folder.
        OtherUserProcess p({"/bin/sh", "-c",
                            "printf 'Windows Registry Editor Version 5.00\\r\\n' > " + path +
                                " && chmod 0644 " + path});
        ASSERT_EQ(p.Finish(30000), 0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::string error = ReadError(path);
    EXPECT_NE(error.find(GetParam().cause), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Nor is it written.
    mmr::host::RegistryStore store(path);
    std::string updateError;
    EXPECT_FALSE(store.Update([](mmr::host::RegTree&) { return true; }, &updateError));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, UntrustedStoreTest,
    ::testing::Values(Untrusted{"another_users", "owned by uid"},
                      Untrusted{"writable_by_others", "writable by other users"},
                      Untrusted{"folder_others_may_write", "lets other users replace it"},
                      Untrusted{"fifo", "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTrustTest, AnotherUsersLockFileIsRefused) {
    uid_t other = 0;
    std::string why;
    if (!OtherUser(&other, &why))
        GTEST_SKIP() << why;
    const std::string path = shared() + "/mine.reg";
    OtherUserProcess p(
        {"/bin/sh", "-c", "touch " + path + ".lock && chmod 0666 " + path + ".lock"});
    ASSERT_EQ(p.Finish(30000), 0);
    mmr::host::RegistryStore store(path);
    std::string error;
    EXPECT_FALSE(store.Update([](mmr::host::RegTree&) { return true; }, &error));
    EXPECT_NE(error.find("is not this user's"), std::string::npos) << error;
}

}  // namespace
}  // namespace mmr::test
