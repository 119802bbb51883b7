// Host registry adapter (interim): refuses every call until the .reg store is linked in.
#include "platform/os/platform_impl.h"
#include "platform/os/registry.h"

namespace mmr::os {
namespace {

class UnavailableRegistry : public Registry {
public:
    LONG OpenKey(RegRoot, const std::string&, RegKey* out) override {
        if (out != nullptr)
            *out = 0;
        return kRegFailed;
    }
    LONG CreateKey(RegRoot, const std::string&, RegKey* out) override {
        if (out != nullptr)
            *out = 0;
        return kRegFailed;
    }
    LONG QueryValue(RegKey, const std::string&, DWORD*, BYTE*, DWORD*) override {
        return kRegFailed;
    }
    LONG SetValue(RegKey, const std::string&, DWORD, const BYTE*, DWORD) override {
        return kRegFailed;
    }
    LONG DeleteValue(RegKey, const std::string&) override { return kRegFailed; }
    LONG DeleteKeyTree(RegRoot, const std::string&) override { return kRegFailed; }
    LONG CloseKey(RegKey) override { return kRegFailed; }
};

}  // namespace

Registry& detail::PlatformRegistry() {
    static UnavailableRegistry* registry = new UnavailableRegistry;
    return *registry;
}

}  // namespace mmr::os
