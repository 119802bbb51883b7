// Windows module information: GetModuleFileNameA of the module holding this code, its
// version resource's fixed part, and the process's program.
#include <windows.h>

#include <vector>

#include "platform/os/module_info.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {

bool FileNameOf(HMODULE module, std::string* out) {
    char buf[512];  // the program name check reads 512 characters
    DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    // A path that does not fit comes back as n = 512, the full buffer size, so 511 characters is
    // the longest accepted. On failure out keeps its old value.
    if (n == 0 || n >= sizeof buf)
        return false;
    out->assign(buf, n);
    return true;
}

HMODULE ThisModule() {
    HMODULE module = nullptr;
    // FROM_ADDRESS looks the module up by an address inside it, so a DLL finds itself and not the
    // program that loaded it. UNCHANGED_REFCOUNT takes no reference, so callers have nothing to
    // free.
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&FileNameOf), &module))
        return nullptr;
    return module;
}

class Win32ModuleInfo : public ModuleInfo {
public:
    bool ModuleFileName(std::string* out) override {
        HMODULE module = ThisModule();
        return module != nullptr && FileNameOf(module, out);
    }

    bool ModuleProductVersion(ProductVersion* out) override {
        std::string path;
        if (!ModuleFileName(&path))
            return false;
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
        if (size == 0)
            return false;
        std::vector<BYTE> block(size);
        if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()))
            return false;
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT len = 0;
        // On success fixed points into block, so the two version words are copied out before the
        // vector goes.
        if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<LPVOID*>(&fixed), &len) ||
            fixed == nullptr || len < sizeof(VS_FIXEDFILEINFO))
            return false;
        out->ms = fixed->dwProductVersionMS;
        out->ls = fixed->dwProductVersionLS;
        return true;
    }

    // A null module means the program's own executable, even when this code sits in a DLL.
    bool ProcessImageName(std::string* out) override { return FileNameOf(nullptr, out); }
};

}  // namespace

ModuleInfo& detail::PlatformModuleInfo() {
    static Win32ModuleInfo* info = new Win32ModuleInfo;
    return *info;
}

}  // namespace mmr::os
