// The renderer's JPEG frames carry YUY2's studio range (luma 16-235) as they stand, and a
// JPEG decoder reads them as full range: the client's pictures of them come out grey and
// flat. Stretched back to 0-255 they compare with a picture decoded here as the viewer
// sees them.
#pragma once

#include "tools/mmr-play/png_io.h"

namespace mmr::play {

// Takes each pixel back to the YCbCr samples the JPEG decoder converted as full range, and
// converts them again as studio range (BT.601): luma 16-235 and chroma 16-240 to 0-255.
void ExpandStudioRange(Picture* picture);

}  // namespace mmr::play
