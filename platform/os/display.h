// The display mode adapter: bits per pixel of the default display's current mode.
// Windows: EnumDisplaySettingsA; host: 32 unless $MMR_DISPLAY_BPP says otherwise.
#pragma once

#include "platform/com/wintypes.h"

namespace mmr::os {

class DisplayMode {
public:
    virtual ~DisplayMode() = default;
    // false when the current mode cannot be read.
    virtual bool CurrentBitsPerPixel(DWORD* bits) = 0;
};

DisplayMode& GetDisplayMode();
// Test seam, as SetRegistry.
DisplayMode* SetDisplayMode(DisplayMode* d);

}  // namespace mmr::os
