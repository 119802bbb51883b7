/*
 * Checks the file registry across process boundaries, using the fixture's temporary file and child
 * processes. One test kills a writer just before its rename and then reads and writes from the
 * parent; another runs two writers at once and looks for lost values. The last covers where the
 * default path comes from and that missing directories are created.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/registry/registry_store.h"
#include "tests/host_registry/registry_fixture.h"
#include "tests/os/child_process.h"

namespace {

using mmr::os::kRegOk;
using mmr::os::RegRoot;
using mmr::test::ExitedWith;
using mmr::test::StartChild;
using mmr::test::WaitChild;
using StoreProcessTest = mmr::test::FileRegistryTest;

// Looks only at the directory itself, not below it, and recognises temporary files by ".tmp-"
// anywhere in the name.
std::vector<std::string> Leftovers(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

TEST_F(StoreProcessTest, WriterKilledBeforeRenameLeavesTheOldFileWhole) {
    {
        // The inner scope destroys this registry before the child opens the same file.
        auto reg = Open();
        ASSERT_EQ(SetString(*reg, "keep", "v", "old"), kRegOk);
    }
    const std::string before = FileText();

    int status = WaitChild(StartChild([&] {
        // Installed inside the child, so the parent's own write later in the test is not killed.
        // SIGKILL cannot be caught, so the child gets no chance to clean up.
        mmr::host::SetBeforeRenameHookForTesting([](const std::string&) { raise(SIGKILL); });
        auto reg = Open();
        SetString(*reg, "keep", "v", std::string(100000, 'n'));  // never returns
        return 0;
    }));
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(Leftovers(dir_.path()).size(), 1u) << "the killed writer's temporary file";

    auto reg = Open();
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(*reg, RegRoot::LocalMachine, "keep", "v", &type, &data), kRegOk);
    // SetString stores the terminator as well, hence four bytes for "old".
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("old", 4));
    ASSERT_EQ(SetString(*reg, "keep", "w", "next"), kRegOk);
    EXPECT_TRUE(Leftovers(dir_.path()).empty()) << "the next writer clears it";
}

TEST_F(StoreProcessTest, TwoProcessesWritingAtOnceKeepEachOthersValues) {
    constexpr int kPerWriter = 40;
    auto writer = [&](const std::string& tag) {
        // tag is copied because the reference parameter belongs to a call that ends as soon as the
        // child is started; path and count outlive both children.
        return StartChild([&, tag] {
            auto reg = Open();
            for (int i = 0; i < kPerWriter; ++i) {
                if (SetString(*reg, "shared\\" + tag, tag + std::to_string(i), "v") != kRegOk)
                    return 1;
            }
            return 0;
        });
    };
    // Both children are started before either is waited for, so that their writes can overlap.
    pid_t a = writer("a");
    pid_t b = writer("b");
    EXPECT_TRUE(ExitedWith(WaitChild(a), 0));
    EXPECT_TRUE(ExitedWith(WaitChild(b), 0));

    auto reg = Open();
    int found = 0;
    // Each writer used its own subkey and value names, so any missing value was dropped by the
    // other's write and not replaced by it. All 80 must be found.
    for (const char* tag : {"a", "b"}) {
        for (int i = 0; i < kPerWriter; ++i) {
            DWORD type = 0;
            std::vector<BYTE> data;
            if (Get(*reg, RegRoot::LocalMachine, std::string("shared\\") + tag,
                    tag + std::to_string(i), &type, &data) == kRegOk)
                ++found;
            else
                ADD_FAILURE() << "lost " << tag << i;
        }
    }
    EXPECT_EQ(found, 2 * kPerWriter);
}

TEST_F(StoreProcessTest, DefaultPathFollowsTheEnvironmentAndParentsAreMade) {
    const std::string nested = dir_.File("a/b/registry.reg");
    setenv("MMR_REGISTRY", nested.c_str(), 1);
    EXPECT_EQ(mmr::host::RegistryStore::DefaultPath(), nested);
    unsetenv("MMR_REGISTRY");
    const char* home = std::getenv("HOME");
    // Copied because the setenv below may invalidate the pointer from getenv. The pointer itself
    // is later used only to tell an unset HOME from an empty one.
    const std::string saved_home = home != nullptr ? home : "";
    setenv("HOME", dir_.path().c_str(), 1);
    EXPECT_EQ(mmr::host::RegistryStore::DefaultPath(), dir_.File(".config/mmr/registry.reg"));
    home != nullptr ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");

    // The test never creates a or b, so the write succeeds only if the store makes both.
    auto reg = mmr::os::MakeFileRegistry(nested);
    ASSERT_EQ(SetString(*reg, "k", "v", "x"), kRegOk);
    EXPECT_TRUE(std::filesystem::exists(nested));
}

}  // namespace
