// The pictures mmr-play leaves in its output folder: the contact sheet (frames the client
// decoded beside the same frames decoded locally), the server's local window (the Video
// Renderer stand-in's last frame, the colour key) and the timeline of AV throughput and
// the client's A/V offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/png_io.h"

namespace mmr::play {

// The frame and label colours every picture shares, and how its labels print numbers.
inline constexpr Rgb kPictureBackground{32, 32, 36};
inline constexpr Rgb kPictureText{230, 230, 230};
std::string FixedText(double v, int decimals);  // `decimals` digits after the point

// One pair on the sheet and where its two pictures are.
struct SheetCell {
    int64_t frame = 0;
    int client_x = 0, local_x = 0, y = 0;  // top left of each picture
    int width = 0, height = 0;             // of each picture as drawn
    double psnr = -1;                      // client against local, at full size
    bool has_client = false, has_local = false;
};

struct ContactSheet {
    Picture picture;
    std::vector<SheetCell> cells;
};

// Lays out one row per pair: the client's frame on the left, the local one on the right,
// each scaled down to at most `max_width` wide.
ContactSheet MakeContactSheet(const std::vector<int64_t>& frames,
                              const std::vector<Picture>& client, const std::vector<Picture>& local,
                              int max_width = 320);

// Writes the cells as text, one line each: frame, client x, local x, y, width, height,
// PSNR; the tests read it back to check the sheet.
bool WriteSheetIndex(const ContactSheet& sheet, const std::string& path, std::string* error);

// The Video Renderer stand-in's frame (RGB32, RGB24, RGB565 or RGB555, bottom-up as a
// DIB) as an RGB picture; false when the format is none of those.
bool PictureFromDib(const std::vector<uint8_t>& bytes, int width, int height, int bits, bool rgb565,
                    Picture* out);

// A chart of MB/s (top) and the A/V offset in ms (bottom) over the play.
Picture MakeTimeline(const std::vector<TimelinePoint>& points, double bucket_ms);

}  // namespace mmr::play
