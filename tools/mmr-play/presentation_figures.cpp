/*
 * Turns the client's log into figures of what it presented. Poll feeds log lines to Take, which
 * files AV samples, shown frames and closing figures; Timeline spreads the samples and frames over
 * equal buckets of media time, and MakeMediaTimeline draws those buckets as three stacked panels.
 * The summaries read the tally alone, so final numbers need one more Poll after the client has
 * ended. The rest picks client options and splices finished JSON into the summary.
 */
#include "tools/mmr-play/presentation_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/mmr-play/client_process.h"
#include "tools/mmr-play/glyphs.h"
#include "tools/mmr-play/pictures.h"

namespace mmr::play {
namespace {

// Walks the longer axis one pixel at a time, so the line has no gaps, and rounds the other one.
// From (0, 0) to (4, 2) that is 4 steps, with y going 0, 1, 1, 2, 2. Equal end points give zero
// steps and still put one pixel.
void Line(const Canvas& c, int x0, int y0, int x1, int y1, Rgb colour) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
        const double t = steps == 0 ? 0 : static_cast<double>(i) / steps;
        c.Put(x0 + static_cast<int>(std::lround((x1 - x0) * t)),
              y0 + static_cast<int>(std::lround((y1 - y0) * t)), colour);
    }
}

}  // namespace

void PresentationLog::Poll() {
    tail_.Poll([this](const LogLine& line) { Take(line); });
}

void PresentationLog::Take(const LogLine& l) {
    const std::string rec = l.Str("rec");
    // Start times are in units of 100 ns, so 1e7 of them make a second. A sample without valid
    // times has no place on the media axis and is left out of the byte counts too.
    if (rec == "av" && l.Num("times_valid") != 0 && l.Num("length") > 0) {
        samples_.push_back({l.Num("start") / 1e7, l.Num("length") + 36});
    } else if (rec == "present") {
        tally_.seen = true;
        const std::string outcome = l.Str("outcome");
        if (outcome == "shown") {
            ++tally_.shown;
            tally_.clock_s = l.Num("clock") / 1e7;
            shown_.push_back({l.Num("pts") / 1e7, l.Num("video_buffer_ms"), l.Num("offset_ms")});
        } else if (outcome == "late") {
            tally_.late += static_cast<uint64_t>(l.Num("count"));
        }
    } else if (rec == "presentation") {
        tally_.seen = true;
        // Of several sessions, the one that showed the most speaks for the play.
        if (!tally_.figures || l.Num("frames_presented") >= tally_.closing["frames_presented"]) {
            // The whole map is replaced, so the figures of two sessions are never mixed; on a tie
            // the later record wins. t_ms and chan go because PresentationSummaryJson writes out
            // each key it finds here except session.
            tally_.closing = l.num;
            tally_.closing.erase("t_ms");
            tally_.closing.erase("chan");
        }
        tally_.figures = true;
    }
}

std::vector<MediaTimelinePoint> PresentationLog::Timeline(int buckets, double* bucket_s) const {
    double end = 0;
    for (const Sample& s : samples_)
        end = std::max(end, s.media_s);
    for (const Shown& s : shown_)
        end = std::max(end, s.media_s);
    // At least one bucket, and a length of at least 1 ms, keep the divisions here and in
    // MakeMediaTimeline away from zero when nothing was logged.
    buckets = std::max(buckets, 1);
    *bucket_s = std::max(end / buckets, 0.001);
    std::vector<MediaTimelinePoint> points(static_cast<size_t>(buckets));
    auto at = [&](double media_s) -> MediaTimelinePoint& {
        // The latest time falls just past the last bucket: with an end of 10 s and 100 buckets, 10
        // / 0.1 is index 100, which the clamp brings back to 99. A negative time lands in bucket
        // 0.
        const int i = std::clamp(static_cast<int>(media_s / *bucket_s), 0, buckets - 1);
        return points[static_cast<size_t>(i)];
    };
    for (const Sample& s : samples_)
        at(s.media_s).bytes += s.bytes;
    // Bytes add up, but buffer and offset are overwritten, so a bucket keeps the values of the
    // last frame logged for it.
    for (const Shown& s : shown_) {
        MediaTimelinePoint& p = at(s.media_s);
        p.has_buffer = p.has_offset = true;
        p.buffer_ms = s.buffer_ms;
        p.offset_ms = s.offset_ms;
    }
    return points;
}

Picture MakeMediaTimeline(const std::vector<MediaTimelinePoint>& points, double bucket_s) {
    constexpr int kW = 800, kPanel = 120, kLeft = 70, kTop = 30, kGap = 40;
    Picture pic(kW, kTop + 3 * kPanel + 2 * kGap + 30, kPictureBackground);
    Canvas c = pic.canvas();
    const int plotW = kW - kLeft - 20;
    const size_t n = std::max<size_t>(points.size(), 1);
    double maxRate = 0.001, maxBuffer = 1, maxOffset = 1;
    for (const MediaTimelinePoint& p : points) {
        maxRate = std::max(maxRate, p.bytes / 1e6 / bucket_s);
        if (p.has_buffer)
            maxBuffer = std::max(maxBuffer, p.buffer_ms);
        if (p.has_offset)
            maxOffset = std::max(maxOffset, std::abs(p.offset_ms));
    }
    const int tops[3] = {kTop, kTop + kPanel + kGap, kTop + 2 * (kPanel + kGap)};
    for (int top : tops) {
        c.Fill(kLeft, top, plotW, kPanel, Rgb{20, 20, 24});
        c.Fill(kLeft - 1, top, 1, kPanel, kPictureText);
        c.Fill(kLeft, top + kPanel, plotW, 1, kPictureText);
    }
    const Rgb rateColour{90, 170, 250}, bufferColour{120, 210, 120}, offsetColour{250, 150, 60};
    DrawText(c, kLeft, tops[0] - 22, "AV MB/s", rateColour, 2);
    DrawText(c, 4, tops[0], FixedText(maxRate, 1), kPictureText);
    DrawText(c, kLeft, tops[1] - 22, "IN CLIENT ms", bufferColour, 2);
    DrawText(c, 4, tops[1], FixedText(maxBuffer, 0), kPictureText);
    DrawText(c, kLeft, tops[2] - 22, "A/V OFFSET ms", offsetColour, 2);
    DrawText(c, 4, tops[2], "+" + FixedText(maxOffset, 0), kPictureText);
    DrawText(c, 4, tops[2] + kPanel / 2 - 3, "0", kPictureText);
    DrawText(c, 4, tops[2] + kPanel - 7, "-" + FixedText(maxOffset, 0), kPictureText);
    c.Fill(kLeft, tops[2] + kPanel / 2, plotW, 1, Rgb{120, 120, 120});
    for (int top : tops)
        DrawText(c, 4, top + kPanel - 7, top == tops[2] ? "" : "0", kPictureText);
    const double seconds = static_cast<double>(n) * bucket_s;
    DrawText(c, kLeft, tops[2] + kPanel + 8, "0", kPictureText);
    DrawText(c, kLeft + plotW - 80, tops[2] + kPanel + 8, FixedText(seconds, 1) + " s MEDIA",
             kPictureText);

    const double barW = static_cast<double>(plotW) / static_cast<double>(n);
    // An x of -1 means no point so far, as plotted ones start at kLeft. Buckets without a shown
    // frame are passed over, and the curve joins the points on either side.
    int lastBx = -1, lastBy = 0, lastOx = -1, lastOy = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const MediaTimelinePoint& p = points[i];
        // Both edges are computed from the index rather than by adding up widths, so rounding does
        // not drift. With 100 points a bar is 7.1 pixels wide: bar 5 starts at 70 + 35 and bar 6
        // at 70 + 42.
        const int x0 = kLeft + static_cast<int>(barW * static_cast<double>(i));
        const int x1 = kLeft + static_cast<int>(barW * static_cast<double>(i + 1));
        const int x = (x0 + x1) / 2;
        const int bh = static_cast<int>(p.bytes / 1e6 / bucket_s / maxRate * (kPanel - 4));
        c.Fill(x0, tops[0] + kPanel - bh, std::max(1, x1 - x0 - 1), bh, rateColour);
        if (p.has_buffer) {
            const int y =
                tops[1] + kPanel - static_cast<int>(p.buffer_ms / maxBuffer * (kPanel - 4));
            if (lastBx >= 0)
                Line(c, lastBx, lastBy, x, y, bufferColour);
            lastBx = x;
            lastBy = y;
        }
        if (p.has_offset) {
            // Zero is the middle of the panel, and the largest offset of either sign reaches 56
            // pixels from it. With a maximum of 40 ms, +20 ms is drawn 28 pixels above the middle.
            const int y =
                tops[2] + kPanel / 2 - static_cast<int>(p.offset_ms / maxOffset * (kPanel / 2 - 4));
            if (lastOx >= 0)
                Line(c, lastOx, lastOy, x, y, offsetColour);
            c.Fill(x - 1, y - 1, 3, 3, offsetColour);
            lastOx = x;
            lastOy = y;
        }
    }
    return pic;
}

std::string PresentationSummaryText(const PresentationTally& t) {
    if (!t.seen)
        return "";
    auto n = [&](const char* key) {
        auto it = t.closing.find(key);
        return it == t.closing.end() ? 0.0 : it->second;
    };
    std::string s = "presentation: ";
    if (!t.figures)
        return s + std::to_string(t.shown) + " frames shown, " + std::to_string(t.late) +
               " late (the client's figures did not come)\n";
    s += FixedText(n("frames_presented"), 0) + " frames shown, " + FixedText(n("frames_late"), 0) +
         " late, " + FixedText(n("frames_dropped"), 0) + " dropped, " +
         FixedText(n("underruns"), 0) + " underruns\n";
    s += "  A/V offset at presentation (picture time minus sound heard; + = picture early): p50 " +
         FixedText(n("av_offset_p50_ms"), 1) + " ms, p95 " + FixedText(n("av_offset_p95_ms"), 1) +
         " ms, from " + FixedText(n("av_offset_min_ms"), 1) + " to " +
         FixedText(n("av_offset_max_ms"), 1) + " ms over " + FixedText(n("av_offset_count"), 0) +
         " frames\n";
    s += "  latency: start " + FixedText(n("start_latency_max_ms"), 1) + " ms, seek " +
         FixedText(n("seek_latency_max_ms"), 1) + " ms, stop " +
         FixedText(n("stop_latency_max_ms"), 1) + " ms (largest)\n";
    return s;
}

std::string PresentationSummaryJson(const PresentationTally& t) {
    if (!t.seen)
        return "";
    std::string s = "{\"frames_shown_logged\":" + std::to_string(t.shown) +
                    ",\"figures\":" + (t.figures ? "true" : "false");
    for (const auto& [key, value] : t.closing) {
        if (key == "session")
            continue;
        s += ",\"" + key + "\":" + FixedText(value, 3);
    }
    return s + "}";
}

void AddPresentationArgs(const PlayOptions& o, const std::string& program,
                         std::vector<std::string>* args) {
    // The fast client returns before --window is looked at, so that option has no effect with it.
    // The other flags go in only when the program offers them.
    if (o.fast_client) {
        if (ClientOffers(program, "--read-only"))
            args->push_back("--read-only");
        return;
    }
    if (!o.fast && ClientOffers(program, "--present"))
        args->push_back("--present");
    if (o.window)
        args->push_back("--window");
}

void DrawMediaTimeline(const PlayOptions& o, const PresentationLog& log, PictureReport* pics) {
    double bucket_s = 1;
    const std::vector<MediaTimelinePoint> points = log.Timeline(100, &bucket_s);
    const std::string path = o.out_dir + "/timeline.png";
    std::string error;
    if (WritePng(MakeMediaTimeline(points, bucket_s), path, &error))
        pics->timeline = path;
    else
        pics->notes += error + "; ";
}

// Inserting at the last brace keeps what follows it, such as the newline: {"a":1} with key script
// and an empty value becomes {"a":1,"script":null}. The comma is put in regardless, so the object
// must already hold a field.
void AddJsonField(std::string* json, const std::string& key, const std::string& value) {
    const size_t end = json->rfind('}');
    if (end == std::string::npos)
        return;
    // The summary keeps one layout: what was not measured is null.
    json->insert(end, ",\"" + key + "\":" + (value.empty() ? "null" : value));
}

}  // namespace mmr::play
