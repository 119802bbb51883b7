// The process-wide adapter seams: the platform's object unless a test put another in place.
#include <atomic>

#include "platform/os/module_info.h"
#include "platform/os/platform_impl.h"
#include "platform/os/registry.h"

namespace mmr::os {
namespace {
std::atomic<Registry*> g_registryOverride{nullptr};
std::atomic<ModuleInfo*> g_moduleInfoOverride{nullptr};
}  // namespace

Registry& GetRegistry() {
    Registry* r = g_registryOverride.load();
    return r != nullptr ? *r : detail::PlatformRegistry();
}

Registry* SetRegistry(Registry* r) {
    return g_registryOverride.exchange(r);
}

ModuleInfo& GetModuleInfo() {
    ModuleInfo* m = g_moduleInfoOverride.load();
    return m != nullptr ? *m : detail::PlatformModuleInfo();
}

ModuleInfo* SetModuleInfo(ModuleInfo* m) {
    return g_moduleInfoOverride.exchange(m);
}

}  // namespace mmr::os
