#include "tools/mmr-play/studio_range.h"

#include <algorithm>
#include <cmath>

namespace mmr::play {
namespace {

uint8_t Clamp(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

void ExpandStudioRange(Picture* picture) {
    for (size_t i = 0; i + 2 < picture->rgb.size(); i += 3) {
        uint8_t* p = &picture->rgb[i];
        const double r = p[0], g = p[1], b = p[2];
        // Back to the samples the picture was made from (the JPEG decoder's full-range
        // conversion, undone) ...
        const double y = 0.299 * r + 0.587 * g + 0.114 * b;
        const double cb = -0.168736 * r - 0.331264 * g + 0.5 * b;
        const double cr = 0.5 * r - 0.418688 * g - 0.081312 * b;
        // ... and on to RGB as studio-range BT.601 samples.
        const double yy = (y - 16) * 255.0 / 219.0, k = 255.0 / 224.0;
        p[0] = Clamp(yy + 1.402 * k * cr);
        p[1] = Clamp(yy - 0.344136 * k * cb - 0.714136 * k * cr);
        p[2] = Clamp(yy + 1.772 * k * cb);
    }
}

}  // namespace mmr::play
