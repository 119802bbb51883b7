// What mmr-play prints: the progress line while a clip plays and the summary at the end, and
// the same figures as summary.json in the output folder for scripts and tests.
#pragma once

#include <cstdio>
#include <string>

#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/input_check.h"
#include "tools/mmr-play/link_figures.h"
#include "tools/mmr-play/player.h"

namespace mmr::play {

// The figures of the pictures, for the summary.
struct PictureReport {
    std::string sheet, window, timeline;  // paths written; empty: not written
    int sheet_frames = 0;
    int sheet_equal = 0;  // client frame identical to the local one
    double sheet_min_psnr = -1;
    std::string window_colour;  // the local window's most common colour, "#rrggbb"
    std::string notes;          // what could not be drawn, and why
};

// "  1.2 / 5.0 s | sent video 30 audio 12 | client decoded 29 | 3.4 MB/s | A/V +12 ms | ..."
// The counts sent and the time blocked come from the client link's figures when there are
// some, else from what the client's log says it received.
std::string ProgressLine(double media_s, const InputInfo& input, const ClientTally& tally,
                         const MmrSessionFigures* link, double mb_per_s);

std::string DescribeInput(const InputInfo& input);
std::string DescribeShape(const GraphShape& shape);

// The summary of a redirected or local play, several lines. Its JSON form, summary.json,
// is in summary_json.h.
std::string SummaryText(const InputInfo& input, const PlayStats& play, const ClientTally* client,
                        const PictureReport& pictures);

}  // namespace mmr::play
