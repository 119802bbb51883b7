/*
 * Asks the platform layer which program is running and under which version, then swaps the object
 * that answers. Both tests go through the process-wide GetModuleInfo: the first uses the real
 * implementation from another working directory, the second puts a fake in its place and takes it
 * out again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/module_info.h"

namespace {

TEST(ModuleInfoTest, NamesThisProgramAndItsVersion) {
    mmr::os::ModuleInfo& info = mmr::os::GetModuleInfo();
    // Started by a relative name, the program is still found after leaving that directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("/"), 0);
    std::string module, image;
    ASSERT_TRUE(info.ModuleFileName(&module));
    ASSERT_TRUE(info.ProcessImageName(&image));
    // Linked statically into the test program, the module is the program itself.
    EXPECT_EQ(module, image);
    EXPECT_EQ(image.substr(image.rfind('/') + 1), "mmr_os_tests");
    mmr::os::ProductVersion v;
    ASSERT_TRUE(info.ModuleProductVersion(&v));
    // Either half may be zero on its own; the OR fails only when the whole version is zero.
    EXPECT_NE(v.ms | v.ls, 0u);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(ModuleInfoTest, SeamReplacesAndRestores) {
    struct Fake : mmr::os::ModuleInfo {
        bool ModuleFileName(std::string* out) override { return *out = "x", true; }
        bool ModuleProductVersion(mmr::os::ProductVersion*) override { return false; }
        bool ProcessImageName(std::string* out) override {
            return *out = "C:\\WINDOWS\\EXPLORER.EXE", true;
        }
    } fake;
    mmr::os::ModuleInfo& platform = mmr::os::GetModuleInfo();
    // A null previous object means the platform's own was in use, and passing null brings that one
    // back.
    EXPECT_EQ(mmr::os::SetModuleInfo(&fake), nullptr);
    EXPECT_EQ(&mmr::os::GetModuleInfo(), &fake);
    EXPECT_EQ(mmr::os::SetModuleInfo(nullptr), &fake);
    EXPECT_EQ(&mmr::os::GetModuleInfo(), &platform);
}

}  // namespace
