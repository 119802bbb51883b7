/*
 * Turns a line of text into pixels blended onto a canvas: FreeType renders each byte to a coverage
 * bitmap, which is placed by a baseline and a moving pen, clipped to the canvas and mixed into the
 * colours already there. The one face serves the whole process, and its pixel size and glyph slot
 * change as labels are drawn, so a lock is held for the length of a label. When the face can't be
 * opened or sized, the text goes to DrawText instead.
 */
#include "tools/mmr-play/label_font.h"

#include <algorithm>
#include <mutex>

#ifdef MMR_PLAY_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

namespace mmr::play {
namespace {

#ifdef MMR_PLAY_FREETYPE
// fonts-dejavu-core puts it here.
constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    bool ok = false;
};

// Opened once and kept for the process: the pictures are drawn on one thread at a time.
Font& TheFont() {
    static Font font = [] {
        Font f;
        f.ok =
            FT_Init_FreeType(&f.library) == 0 && FT_New_Face(f.library, kFontFile, 0, &f.face) == 0;
        return f;
    }();
    return font;
}

std::mutex g_font_lock;

// Adding 127 before the division rounds to the nearest value: alpha 0 gives `under`, 255 gives
// `over`, and 128 between 0 and 255 gives (32640 + 127) / 255 = 128.
uint8_t Mix(uint8_t under, uint8_t over, unsigned alpha) {
    return static_cast<uint8_t>((under * (255 - alpha) + over * alpha + 127) / 255);
}
#endif

}  // namespace

int DrawLabel(const Canvas& c, int x, int y, std::string_view text, Rgb colour, int px) {
#ifdef MMR_PLAY_FREETYPE
    std::lock_guard<std::mutex> lock(g_font_lock);
    Font& font = TheFont();
    if (font.ok && FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(px)) == 0) {
        // FreeType's metrics are in 1/64 pixel, hence the shift by 6. Glyphs hang from the
        // baseline, so the ascender is added to the top edge the caller gave.
        const int baseline = y + static_cast<int>(font.face->size->metrics.ascender >> 6);
        int pen = x;
        for (unsigned char ch : text) {
            if (FT_Load_Char(font.face, ch, FT_LOAD_RENDER) != 0)
                continue;
            const FT_GlyphSlot g = font.face->glyph;
            const FT_Bitmap& b = g->bitmap;
            for (unsigned row = 0; row < b.rows; ++row) {
                for (unsigned col = 0; col < b.width; ++col) {
                    const unsigned alpha = b.buffer[row * static_cast<unsigned>(b.pitch) + col];
                    const int px_x = pen + g->bitmap_left + static_cast<int>(col);
                    const int px_y = baseline - g->bitmap_top + static_cast<int>(row);
                    if (alpha == 0 || px_x < 0 || px_y < 0 || px_x >= c.width || px_y >= c.height)
                        continue;
                    uint8_t* p = c.data + static_cast<size_t>(px_y) * c.stride +
                                 static_cast<size_t>(px_x) * 3;
                    p[0] = Mix(p[0], colour.r, alpha);
                    p[1] = Mix(p[1], colour.g, alpha);
                    p[2] = Mix(p[2], colour.b, alpha);
                }
            }
            pen += static_cast<int>(g->advance.x >> 6);
        }
        return pen - x;
    }
#endif
    // The bitmap font grows in whole steps of 7 pixels: 14 gives scale 2, 11 gives 1, and anything
    // smaller still gives 1.
    return DrawText(c, x, y, text, colour, std::max(1, px / 7));
}

}  // namespace mmr::play
