/*
 * Builds the pictures and the text index that describe a play, working on RGB pictures in memory;
 * only the index is written to disk here. The contact sheet first settles one cell size for all
 * its rows, then draws the pairs and records where each went, and the index is printed from those
 * records. The timeline also makes two passes, one to find the scales and one to draw. The DIB
 * conversion stands apart and turns raw frame bytes into the same picture type.
 */
#include "tools/mmr-play/pictures.h"

#include "tools/mmr-play/label_font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace mmr::play {
namespace {

constexpr Rgb kMissing{90, 20, 20};

// Takes one sample per pixel along the longer axis, so the line has no gaps. From (0,0) to (4,2)
// there are 4 steps and y runs 0, 0, 1, 1, 2. Equal end points give 0 steps, which would divide by
// zero without the tests in the loop.
void Line(const Canvas& c, int x0, int y0, int x1, int y1, Rgb colour) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
        const int x = steps ? x0 + (x1 - x0) * i / steps : x0;
        const int y = steps ? y0 + (y1 - y0) * i / steps : y0;
        c.Fill(x, y - 1, 1, 2, colour);
    }
}

}  // namespace

std::string FixedText(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The three vectors run in parallel: entry i of `client` and of `local` belongs to frames[i], so
// both need at least as many entries as `frames`. An empty Picture stands for a frame that one
// side doesn't have.
ContactSheet MakeContactSheet(const std::vector<int64_t>& frames,
                              const std::vector<Picture>& client, const std::vector<Picture>& local,
                              int max_width) {
    constexpr int kLabel = 96, kGap = 8, kHeader = 24;
    int w = 16, h = 16;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Picture& p = !client[i].empty() ? client[i] : local[i];
        w = std::max(w, p.width);
        h = std::max(h, p.height);
    }
    // The height is worked out first because it needs the old width: 1920 x 1080 with a limit of
    // 320 gives 1080 * 320 / 1920 = 180. The floor of 1 keeps very flat pictures visible.
    if (w > max_width) {
        h = std::max(1, h * max_width / w);
        w = max_width;
    }
    ContactSheet sheet;
    const int rows = static_cast<int>(frames.size());
    // With 8 rows of 320 x 180 this comes to 96 + 640 + 24 = 760 wide and 24 + 8 * 188 + 8 = 1536
    // high. The cell positions below use the same terms, so both must change together.
    sheet.picture =
        Picture(kLabel + 2 * w + 3 * kGap, kHeader + rows * (h + kGap) + kGap, kPictureBackground);
    Canvas c = sheet.picture.canvas();
    DrawLabel(c, kLabel + kGap, 8, "CLIENT", kPictureText, 14);
    DrawLabel(c, kLabel + 2 * kGap + w, 8, "LOCAL", kPictureText, 14);
    for (int i = 0; i < rows; ++i) {
        SheetCell cell;
        cell.frame = frames[i];
        cell.y = kHeader + kGap + i * (h + kGap);
        cell.client_x = kLabel + kGap;
        cell.local_x = kLabel + 2 * kGap + w;
        cell.width = w;
        cell.height = h;
        cell.has_client = !client[i].empty();
        cell.has_local = !local[i].empty();
        // Needs both pictures; otherwise psnr keeps its -1, which leaves the label off the sheet
        // and appears as -1.00 in the index.
        if (cell.has_client && cell.has_local)
            cell.psnr = Psnr(client[i], local[i]);
        for (int side = 0; side < 2; ++side) {
            const Picture& p = side == 0 ? client[i] : local[i];
            const int x = side == 0 ? cell.client_x : cell.local_x;
            if (p.empty())
                c.Fill(x, cell.y, w, h, kMissing);
            else
                sheet.picture.Paste(p.width > w || p.height > h ? p.Scaled(w, h) : p, x, cell.y);
        }
        DrawLabel(c, 6, cell.y + 2, "F " + std::to_string(cell.frame), kPictureText, 14);
        if (cell.psnr >= 0)
            DrawLabel(c, 6, cell.y + 22,
                      cell.psnr >= 99 ? "= LOCAL" : FixedText(cell.psnr, 1) + " dB", kPictureText,
                      11);
        sheet.cells.push_back(cell);
    }
    return sheet;
}

// A stream that fails stays failed, so the single test after the loop also catches a file that
// couldn't be opened.
bool WriteSheetIndex(const ContactSheet& sheet, const std::string& path, std::string* error) {
    std::ofstream out(path);
    out << "# frame client_x local_x y width height psnr_db\n";
    for (const SheetCell& c : sheet.cells)
        out << c.frame << ' ' << c.client_x << ' ' << c.local_x << ' ' << c.y << ' ' << c.width
            << ' ' << c.height << ' ' << FixedText(c.psnr, 2) << '\n';
    if (!out) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// The sign of `height` carries the row order: positive means the last row comes first in memory,
// negative means top-down. `*out` is not touched when the function returns false.
bool PictureFromDib(const std::vector<uint8_t>& bytes, int width, int height, int bits, bool rgb565,
                    Picture* out) {
    const int bytesPer = bits / 8;
    if ((bits != 32 && bits != 24 && bits != 16) || width <= 0 || height == 0)
        return false;
    const bool bottomUp = height > 0;
    height = std::abs(height);
    // DIB rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and fill 16.
    const size_t stride = (static_cast<size_t>(width) * bytesPer + 3) & ~size_t{3};
    if (bytes.size() < stride * height)
        return false;
    *out = Picture(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = bytes.data() + stride * (bottomUp ? height - 1 - y : y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + static_cast<size_t>(x) * bytesPer;
            uint8_t* d = out->rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
            if (bits == 16) {
                // The pixel is a little-endian word with red in the high bits. Green has 6 bits in
                // RGB565 and 5 in RGB555, so its shift, mask and divisor differ; dividing by the
                // field's maximum makes full intensity exactly 255.
                const unsigned v = p[0] | p[1] << 8;
                const unsigned r = rgb565 ? v >> 11 : (v >> 10) & 31;
                const unsigned g = rgb565 ? (v >> 5) & 63 : (v >> 5) & 31;
                const unsigned b = v & 31;
                d[0] = static_cast<uint8_t>(r * 255 / 31);
                d[1] = static_cast<uint8_t>(g * 255 / (rgb565 ? 63 : 31));
                d[2] = static_cast<uint8_t>(b * 255 / 31);
            } else {
                // DIB pixels are stored blue, green, red; the fourth byte of a 32-bit pixel is
                // ignored.
                d[0] = p[2];
                d[1] = p[1];
                d[2] = p[0];
            }
        }
    }
    return true;
}

// Each point covers `bucket_ms` of the play, which must be above 0 because the rates are divided
// by it. Points without an offset still count for the rate.
Picture MakeTimeline(const std::vector<TimelinePoint>& points, double bucket_ms) {
    constexpr int kW = 800, kPanel = 160, kLeft = 70, kTop = 30, kGap = 40;
    Picture pic(kW, kTop + 2 * kPanel + kGap + 30, kPictureBackground);
    Canvas c = pic.canvas();
    const int plotW = kW - kLeft - 20;
    // At least 1, so that an empty play gives empty panels instead of a division by zero in the
    // bar width.
    const size_t n = std::max<size_t>(points.size(), 1);
    // These starting values also serve as the smallest scales, so a play with no traffic or a
    // constant zero offset doesn't divide by zero.
    double maxRate = 0.001, maxOffset = 1;
    for (const TimelinePoint& p : points) {
        // Bytes per bucket become MB/s: 250000 bytes in 100 ms is 0.25 / 0.1 = 2.5.
        maxRate = std::max(maxRate, static_cast<double>(p.av_bytes) / 1e6 / (bucket_ms / 1000));
        if (p.has_offset)
            maxOffset = std::max(maxOffset, std::abs(p.av_offset_ms));
    }
    const int top1 = kTop, top2 = kTop + kPanel + kGap;
    for (int top : {top1, top2}) {
        c.Fill(kLeft, top, plotW, kPanel, Rgb{20, 20, 24});
        c.Fill(kLeft - 1, top, 1, kPanel, kPictureText);
    }
    c.Fill(kLeft, top1 + kPanel, plotW, 1, kPictureText);
    c.Fill(kLeft, top2 + kPanel / 2, plotW, 1, Rgb{120, 120, 120});  // zero offset
    DrawLabel(c, kLeft, 8, "AV MB/s", Rgb{90, 170, 250}, 14);
    DrawLabel(c, 4, top1, FixedText(maxRate, 1), kPictureText, 11);
    DrawLabel(c, 4, top1 + kPanel - 11, "0", kPictureText, 11);
    DrawLabel(c, kLeft, top2 - 22, "A/V OFFSET ms", Rgb{250, 150, 60}, 14);
    DrawLabel(c, 4, top2, "+" + FixedText(maxOffset, 0), kPictureText, 11);
    DrawLabel(c, 4, top2 + kPanel / 2 - 5, "0", kPictureText, 11);
    DrawLabel(c, 4, top2 + kPanel - 11, "-" + FixedText(maxOffset, 0), kPictureText, 11);
    const double seconds = static_cast<double>(n) * bucket_ms / 1000;
    DrawLabel(c, kLeft, top2 + kPanel + 8, "0", kPictureText, 11);
    DrawLabel(c, kLeft + plotW - 60, top2 + kPanel + 8,
              seconds < 1 ? FixedText(seconds * 1000, 0) + " ms" : FixedText(seconds, 1) + " s",
              kPictureText, 11);

    const double barW = static_cast<double>(plotW) / static_cast<double>(n);
    // -1 means no offset has been plotted yet; real positions start at kLeft.
    int lastX = -1, lastY = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const TimelinePoint& p = points[i];
        // Both edges are computed from the index, not added up, so rounding doesn't build up and
        // each bar starts where the one before it ended.
        const int x0 = kLeft + static_cast<int>(barW * static_cast<double>(i));
        const int x1 = kLeft + static_cast<int>(barW * static_cast<double>(i + 1));
        const double rate = static_cast<double>(p.av_bytes) / 1e6 / (bucket_ms / 1000);
        const int bh = static_cast<int>(rate / maxRate * (kPanel - 4));
        // The bar gives up one pixel as a gap to its neighbour but stays at least 1 wide when
        // there are more buckets than pixels.
        c.Fill(x0, top1 + kPanel - bh, std::max(1, x1 - x0 - 1), bh, Rgb{90, 170, 250});
        if (!p.has_offset)
            continue;
        // Positive offsets go up from the zero line. The largest one reaches 76 pixels, 4 short of
        // the panel's edge; with a maximum of 40 ms, an offset of 20 ms lies 38 pixels above zero.
        const int y =
            top2 + kPanel / 2 - static_cast<int>(p.av_offset_ms / maxOffset * (kPanel / 2 - 4));
        const int x = (x0 + x1) / 2;
        if (lastX >= 0)
            Line(c, lastX, lastY, x, y, Rgb{250, 150, 60});
        c.Fill(x - 1, y - 1, 3, 3, Rgb{250, 150, 60});
        // Buckets without an offset leave these two as they were, so the next line spans the gap
        // from the last known point.
        lastX = x;
        lastY = y;
    }
    return pic;
}

}  // namespace mmr::play
