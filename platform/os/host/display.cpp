// Host display mode: the host has no desktop of its own, so the depth is 32 bits per pixel
// unless $MMR_DISPLAY_BPP names another ("none" or any non-number: cannot be read).
#include <cstdlib>
#include <cstring>

#include "platform/os/display.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {

class HostDisplayMode : public DisplayMode {
public:
    bool CurrentBitsPerPixel(DWORD* bits) override {
        const char* env = std::getenv("MMR_DISPLAY_BPP");
        if (env == nullptr || env[0] == '\0') {
            *bits = 32;
            return true;
        }
        char* end = nullptr;
        unsigned long v = std::strtoul(env, &end, 10);
        if (end == env || *end != '\0' || v == 0 || v > 64)
            return false;
        *bits = static_cast<DWORD>(v);
        return true;
    }
};

}  // namespace

DisplayMode& detail::PlatformDisplayMode() {
    static HostDisplayMode* mode = new HostDisplayMode;
    return *mode;
}

}  // namespace mmr::os
