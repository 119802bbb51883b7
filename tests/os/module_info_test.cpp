#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os/module_info.h"

namespace {

TEST(ModuleInfoTest, NamesThisProgramAndItsVersion) {
    mmr::os::ModuleInfo& info = mmr::os::GetModuleInfo();
    std::string module, image;
    ASSERT_TRUE(info.ModuleFileName(&module));
    ASSERT_TRUE(info.ProcessImageName(&image));
    // Linked statically into the test program, the module is the program itself.
    EXPECT_EQ(module, image);
    EXPECT_EQ(image.substr(image.rfind('/') + 1), "mmr_os_tests");
    mmr::os::ProductVersion v;
    ASSERT_TRUE(info.ModuleProductVersion(&v));
    EXPECT_NE(v.ms | v.ls, 0u);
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
    EXPECT_EQ(mmr::os::SetModuleInfo(&fake), nullptr);
    EXPECT_EQ(&mmr::os::GetModuleInfo(), &fake);
    EXPECT_EQ(mmr::os::SetModuleInfo(nullptr), &fake);
    EXPECT_EQ(&mmr::os::GetModuleInfo(), &platform);
}

}  // namespace
