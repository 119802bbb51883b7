// The module information seam. Unlike the other adapters it answers for the binary that
// holds it, so every module and program compiles in its own copy (mmr_os_module).
#include <atomic>

#include "platform/os/module_info.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {
std::atomic<ModuleInfo*> g_moduleInfoOverride{nullptr};
}  // namespace

ModuleInfo& GetModuleInfo() {
    ModuleInfo* m = g_moduleInfoOverride.load();
    return m != nullptr ? *m : detail::PlatformModuleInfo();
}

ModuleInfo* SetModuleInfo(ModuleInfo* m) {
    return g_moduleInfoOverride.exchange(m);
}

}  // namespace mmr::os
