/*
 * Builds the text a play reports: one line while it runs and a summary of several lines after it.
 * DescribeInput and DescribeShape give the head of the summary; below it SummaryText adds sections
 * by what it was given, where a null client tally means a local play, and leaves out pictures that
 * were not written. The functions keep no state and print nothing, so the caller picks the stream.
 * Media times come in units of 100 ns and link times in nanoseconds, converted where they are
 * printed.
 */
#include "tools/mmr-play/report.h"

#include <cinttypes>
#include <algorithm>
#include <cstdlib>

namespace mmr::play {
namespace {

// Takes a single double and cuts the result at 63 characters, so longer texts are joined from
// several calls, and strings of unknown length, such as names, are added outside it.
std::string Fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// 10,000 units of 100 ns make a millisecond, so 120000 gives "+12 ms". The sign is always printed
// because it tells which of picture and sound is ahead.
std::string Offset(int64_t offset100ns) {
    return Fmt("%+.0f ms", static_cast<double>(offset100ns) / 1e4);
}

}  // namespace

std::string ProgressLine(double media_s, const InputInfo& input, const ClientTally& t,
                         const MmrSessionFigures* link, double mb_per_s) {
    std::string line = Fmt("%5.1f", media_s);
    // A length of 0 means it is not known; then only the time reached is shown.
    line += input.duration > 0 ? Fmt(" / %.1f s", static_cast<double>(input.duration) / 1e7) : " s";
    line += " | sent video " + std::to_string(link ? link->videoSamples : t.video_samples) +
            " audio " + std::to_string(link ? link->audioSamples : t.audio_samples);
    line += " | client decoded " + std::to_string(t.video_decoded);
    line += Fmt(" | %.1f MB/s", mb_per_s);
    line += " | A/V " + (t.has_offset ? Offset(t.av_offset) : std::string("-"));
    // The time blocked has no counterpart in the client's log, so without link figures the field
    // is left out.
    if (link != nullptr)
        line += Fmt(" | blocked %.0f ms", static_cast<double>(link->sendNs) / 1e6);
    return line;
}

std::string DescribeInput(const InputInfo& in) {
    if (in.is_url && !in.has_video && !in.has_audio)
        return in.name + " (URL)";
    // The bracket opened here is closed by the length part, which has a closing bracket in both
    // its forms. A file may give "clip.mp4 (h264 1280x720 25 fps, aac, 5.0 s)".
    std::string s = in.name + (in.is_url ? " (URL: " : " (");
    if (in.has_video)
        s += in.video_codec + " " + std::to_string(in.width) + "x" + std::to_string(in.height) +
             Fmt(" %.0f fps", in.fps);
    if (in.has_audio)
        s += std::string(in.has_video ? ", " : "") + in.audio_codec;
    s += in.duration > 0 ? Fmt(", %.1f s)", static_cast<double>(in.duration) / 1e7)
                         : std::string(", length not known before it plays)");
    return s;
}

std::string DescribeShape(const GraphShape& g) {
    std::string s;
    // The URL case comes first and ends the choice: the renderer and stream flags are not looked
    // at for it.
    if (g.url_source) {
        s = "redirected: the whole URL (the URL source filter hands it to the client)";
    } else if (!g.renderer) {
        s = "the redirection renderer stepped aside: local playback";
    } else {
        s = "redirected:";
        if (g.video_redirected)
            s += " video (" + g.video_type + ")";
        if (g.audio_redirected)
            s += std::string(g.video_redirected ? "," : "") + " audio";
        if (!g.video_redirected && !g.audio_redirected)
            s += " nothing";
    }
    s += "; graph:";
    for (size_t i = 0; i < g.filters.size(); ++i)
        s += (i ? ", " : " ") + g.filters[i];
    return s;
}

std::string SummaryText(const InputInfo& input, const PlayStats& p, const ClientTally* c,
                        const PictureReport& pics) {
    std::string s = "summary: " + DescribeInput(input) + "\n";
    s += "  " + DescribeShape(p.shape) + "\n";
    if (p.shape.url_source && p.duration > 0)
        s += Fmt("  the URL's length, as the client gave it: %.2f s\n",
                 static_cast<double>(p.duration) / 1e7);
    // The length read from the input wins; the one the play reported is the fallback, and a
    // negative one counts as 0. With no length the CPU share is left out rather than divided by
    // zero. With one, 0.25 s of CPU over a 5 s clip gives 5.0%.
    const int64_t length = input.duration > 0 ? input.duration : std::max<int64_t>(0, p.duration);
    const double media = static_cast<double>(length) / 1e7;
    s += Fmt("  played in %.2f s; server CPU ", p.wall_s) + Fmt("%.3f s", p.cpu_s);
    if (media > 0)
        s += Fmt(" (%.1f%% of the media time)", 100.0 * p.cpu_s / media);
    s += "\n";
    if (c != nullptr) {
        s += "  client received: video " + std::to_string(c->video_samples) + ", audio " +
             std::to_string(c->audio_samples) + ", end of stream " +
             std::to_string(c->end_of_streams) +
             Fmt(", %.2f MB", static_cast<double>(c->av_bytes) / 1e6) + "\n";
        if (p.shape.url_source) {
            // The client opened the URL itself: what it decoded is in its own records.
            s += "  client decoded the URL: video frames " + std::to_string(c->url_video_decoded) +
                 ", audio samples " + std::to_string(c->url_audio_decoded) +
                 (c->url_played ? "" : " (it has not said it played to the end)") + "\n";
        } else {
            s += "  client decoded: video frames " + std::to_string(c->video_decoded) +
                 ", audio samples " + std::to_string(c->audio_decoded) + ", errors " +
                 std::to_string(c->decode_errors) + ", A/V offset " +
                 (c->has_offset
                      ? Offset(c->av_offset) + " at the end, from " + Offset(c->av_offset_lowest) +
                            " to " + Offset(c->av_offset_highest) +
                            " (+: the picture ahead of the sound)"
                      : std::string("not measured")) +
                 "\n";
        }
        s += "  client end-of-stream messages: " + std::to_string(c->messages16) + "\n";
    } else {
        s += "  played locally: video frames " + std::to_string(p.local_frames) + ", audio " +
             std::to_string(p.local_audio_bytes) + " bytes\n";
    }
    if (p.has_link) {
        const MmrSessionFigures& l = p.link;
        // The average needs at least one round trip, or it would divide by zero: 6,000,000 ns over
        // 4 of them gives 1.50 ms.
        s += "  client link sent: video " + std::to_string(l.videoSamples) + ", audio " +
             std::to_string(l.audioSamples) + ", " + std::to_string(l.avPackets) + " packets" +
             Fmt(", %.2f MB", static_cast<double>(l.avBytes) / 1e6) +
             Fmt("; %.1f ms in sends", static_cast<double>(l.sendNs) / 1e6) +
             Fmt(" (longest %.1f ms)", static_cast<double>(l.sendMaxNs) / 1e6) + "; " +
             std::to_string(l.commands) + " round trips" +
             (l.commands > 0
                  ? Fmt(" of %.2f ms on average",
                        static_cast<double>(l.commandNs) / 1e6 / static_cast<double>(l.commands)) +
                        Fmt(" (longest %.1f ms)", static_cast<double>(l.commandMaxNs) / 1e6)
                  : std::string()) +
             ", " + std::to_string(l.commandsNoWait) + " sent without waiting for an answer; " +
             std::to_string(l.dropped) + " samples dropped\n";
    }
    // A lowest PSNR below 0 means no pair of frames could be compared, so the value is left out.
    if (!pics.sheet.empty())
        s += "  contact sheet: " + pics.sheet + " (" + std::to_string(pics.sheet_frames) +
             " frames, " + std::to_string(pics.sheet_equal) + " identical to the local decode" +
             (pics.sheet_min_psnr >= 0 ? Fmt(", lowest PSNR %.1f dB", pics.sheet_min_psnr) : "") +
             ")\n";
    if (!pics.window.empty())
        s += "  local window: " + pics.window + " (" + p.window_format + ", mostly " +
             pics.window_colour + ")\n";
    if (!pics.timeline.empty())
        s += "  timeline: " + pics.timeline + "\n";
    if (!p.debugger_output.empty()) {
        // Refusals are counted among the texts, not apart from them: three texts with one refusal
        // give "3 texts" and x1.
        int refused = 0;
        for (const std::string& text : p.debugger_output)
            refused += text == "***ANOTHER INSTANCE***" ? 1 : 0;
        s += "  debugger output: " + std::to_string(p.debugger_output.size()) + " text" +
             (p.debugger_output.size() > 1 ? "s" : "") + " (in the trace, MMR_TRACE)";
        if (refused > 0)
            s += "; \"***ANOTHER INSTANCE***\" x" + std::to_string(refused) +
                 ": the graph builder tried a second redirection renderer in this graph and the "
                 "renderer refused it, as it must";
        s += "\n";
    }
    // Whoever adds a note ends it with its own "; " or ". ", so the joined string is printed as it
    // stands.
    if (!pics.notes.empty())
        s += "  note: " + pics.notes + "\n";
    return s;
}

}  // namespace mmr::play
