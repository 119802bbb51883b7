// The process-wide adapter seams: the platform's object unless a test put another in place.
// Module information has its seam in module_seam.cpp, compiled into each module.
#include <atomic>

#include "platform/os/display.h"
#include "platform/os/mixer.h"
#include "platform/os/platform_impl.h"
#include "platform/os/registry.h"

namespace mmr::os {
namespace {
std::atomic<Registry*> g_registryOverride{nullptr};
std::atomic<DisplayMode*> g_displayOverride{nullptr};
std::atomic<Mixer*> g_mixerOverride{nullptr};
}  // namespace

Registry& GetRegistry() {
    // Loaded once, so the null test and the dereference see the same pointer even if SetRegistry
    // runs in between.
    Registry* r = g_registryOverride.load();
    return r != nullptr ? *r : detail::PlatformRegistry();
}

Registry* SetRegistry(Registry* r) {
    // Swapping in one step loses no earlier override. The first call returns nullptr, and passing
    // the result back later restores the former state.
    return g_registryOverride.exchange(r);
}

DisplayMode& GetDisplayMode() {
    DisplayMode* d = g_displayOverride.load();
    return d != nullptr ? *d : detail::PlatformDisplayMode();
}

DisplayMode* SetDisplayMode(DisplayMode* d) {
    return g_displayOverride.exchange(d);
}

Mixer& GetMixer() {
    Mixer* m = g_mixerOverride.load();
    return m != nullptr ? *m : detail::PlatformMixer();
}

Mixer* SetMixer(Mixer* m) {
    return g_mixerOverride.exchange(m);
}

}  // namespace mmr::os
