// Labels for the pictures drawn with a real font (DejaVu Sans through FreeType), blended
// into the picture; the 5 x 7 bitmap font where FreeType or the font is missing.
#pragma once

#include <string_view>

#include "tools/mmr-play/glyphs.h"

namespace mmr::play {

// Draws `text` with its top left at (x, y), `px` pixels high (the font's em); returns the
// width drawn.
int DrawLabel(const Canvas& canvas, int x, int y, std::string_view text, Rgb colour, int px);

}  // namespace mmr::play
