// Host module information: the shared object (or program) holding this code via dladdr, the
// product version the build compiles in, the program from /proc/self/exe.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/module_info.h"
#include "platform/os/platform_impl.h"

#ifndef MMR_PRODUCT_VERSION
#error "the build defines MMR_PRODUCT_VERSION as \"major.minor.build.revision\""
#endif

namespace mmr::os {
namespace {

bool ReadProcessImage(std::string* out) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

class HostModuleInfo : public ModuleInfo {
public:
    bool ModuleFileName(std::string* out) override {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&ReadProcessImage), &info) == 0 ||
            info.dli_fname == nullptr || info.dli_fname[0] == '\0')
            return false;
        // For the program itself the loader reports argv[0], which may be relative to a
        // directory we have left; the image path is exact.
        if (std::strcmp(info.dli_fname, program_invocation_name) == 0)
            return ReadProcessImage(out);
        char resolved[PATH_MAX];
        if (realpath(info.dli_fname, resolved) == nullptr)
            return false;
        out->assign(resolved);
        return true;
    }

    bool ModuleProductVersion(ProductVersion* out) override {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (std::sscanf(MMR_PRODUCT_VERSION, "%u.%u.%u.%u", &a, &b, &c, &d) < 2 || a > 0xFFFF ||
            b > 0xFFFF || c > 0xFFFF || d > 0xFFFF)
            return false;
        out->ms = static_cast<DWORD>(a << 16 | b);
        out->ls = static_cast<DWORD>(c << 16 | d);
        return true;
    }

    bool ProcessImageName(std::string* out) override { return ReadProcessImage(out); }
};

}  // namespace

ModuleInfo& detail::PlatformModuleInfo() {
    static HostModuleInfo* info = new HostModuleInfo;
    return *info;
}

}  // namespace mmr::os
