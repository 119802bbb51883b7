// Windows display mode: the current settings of the default display device.
#include <windows.h>

#include "platform/os/display.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {

class Win32DisplayMode : public DisplayMode {
public:
    bool CurrentBitsPerPixel(DWORD* bits) override {
        DEVMODEA mode{};
        mode.dmSize = sizeof mode;
        if (!EnumDisplaySettingsA(nullptr, ENUM_CURRENT_SETTINGS, &mode))
            return false;
        *bits = mode.dmBitsPerPel;
        return true;
    }
};

}  // namespace

DisplayMode& detail::PlatformDisplayMode() {
    static Win32DisplayMode* mode = new Win32DisplayMode;
    return *mode;
}

}  // namespace mmr::os
