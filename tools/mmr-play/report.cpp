/*
 * Turns the figures of a play into text: a one-line progress display, a summary for people and a
 * JSON object for scripts. These functions only build strings; printing and writing files is left
 * to the caller. Durations and A/V offsets come in units of 100 ns, hence the divisions by 1e7 for
 * seconds and 1e4 for milliseconds. In both summaries a null ClientTally means a local play
 * without a client, and the client's figures are then left out.
 */
#include "tools/mmr-play/report.h"

#include <cinttypes>
#include <cstdlib>

namespace mmr::play {
namespace {

// `format` must consume exactly one double. Results longer than 63 characters are cut, so it suits
// numbers with a short label, not names or paths.
std::string Fmt(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// The sign is shown for positive values as well: 123456 gives "+12 ms".
std::string Offset(int64_t offset100ns) {
    return Fmt("%+.0f ms", static_cast<double>(offset100ns) / 1e4);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not count as negative and fall
    // into the control character branch; they pass through unchanged.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

std::string ProgressLine(double media_s, const InputInfo& input, const ClientTally& t,
                         double mb_per_s, double blocked_ms) {
    // The fixed width keeps the rest of the line from shifting while the time grows, up to 999.9
    // s.
    std::string line = Fmt("%5.1f", media_s);
    // A duration of 0 means the length is unknown, and only the time reached is shown. 50000000
    // gives " / 5.0 s".
    line += input.duration > 0 ? Fmt(" / %.1f s", static_cast<double>(input.duration) / 1e7) : " s";
    line += " | sent video " + std::to_string(t.video_samples) + " audio " +
            std::to_string(t.audio_samples);
    line += " | client decoded " + std::to_string(t.video_decoded);
    line += Fmt(" | %.1f MB/s", mb_per_s);
    // Until the client has measured an offset a dash is shown, so that a missing value is not read
    // as perfect sync.
    line += " | A/V " + (t.has_offset ? Offset(t.av_offset) : std::string("-"));
    line += Fmt(" | blocked %.0f ms", blocked_ms);
    return line;
}

std::string DescribeInput(const InputInfo& in) {
    // A URL in which no stream was found has no codec, size or length to report, only its name.
    if (in.is_url && !in.has_video && !in.has_audio)
        return in.name + " (URL)";
    std::string s = in.name + (in.is_url ? " (URL: " : " (");
    if (in.has_video)
        s += in.video_codec + " " + std::to_string(in.width) + "x" + std::to_string(in.height) +
             Fmt(" %.0f fps", in.fps);
    // The comma depends on the video part before it: "a.avi (mpeg4 320x240 25 fps, mp3, 5.0 s)",
    // but "a.mp3 (mp3, 5.0 s)".
    if (in.has_audio)
        s += std::string(in.has_video ? ", " : "") + in.audio_codec;
    s += Fmt(", %.1f s)", static_cast<double>(in.duration) / 1e7);
    return s;
}

// The order of the cases matters: with the URL source filter in the graph the client plays the
// whole URL, so the state of the renderer is not looked at. The filter list follows in every case.
std::string DescribeShape(const GraphShape& g) {
    std::string s;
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
        // The renderer can be in the graph with neither input connected.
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
    const double media = static_cast<double>(input.duration) / 1e7;
    s += Fmt("  played in %.2f s; server CPU ", p.wall_s) + Fmt("%.3f s", p.cpu_s);
    // Skipped for an unknown length, which would divide by zero. 0.25 s of CPU time for a 5 s clip
    // is 5.0%.
    if (media > 0)
        s += Fmt(" (%.1f%% of the media time)", 100.0 * p.cpu_s / media);
    s += "\n";
    if (c != nullptr) {
        s += "  client received: video " + std::to_string(c->video_samples) + ", audio " +
             std::to_string(c->audio_samples) + ", end of stream " +
             std::to_string(c->end_of_streams) +
             Fmt(", %.2f MB", static_cast<double>(c->av_bytes) / 1e6) + "\n";
        s += "  client decoded: video frames " + std::to_string(c->video_decoded) +
             ", audio samples " + std::to_string(c->audio_decoded) + ", errors " +
             std::to_string(c->decode_errors) + ", A/V offset " +
             (c->has_offset ? Offset(c->av_offset) + " (largest " + Offset(c->av_offset_max) + ")"
                            : std::string("not measured")) +
             "\n";
        s += "  client end-of-stream messages: " + std::to_string(c->messages16) + "\n";
    } else {
        s += "  played locally: video frames " + std::to_string(p.local_frames) + ", audio " +
             std::to_string(p.local_audio_bytes) + " bytes\n";
    }
    // An empty path means that the picture was not written, and its line is left out. A negative
    // PSNR means that no frame could be compared.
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
    if (!pics.notes.empty())
        s += "  note: " + pics.notes + "\n";
    return s;
}

std::string SummaryJson(const InputInfo& input, const PlayStats& p, const ClientTally* c,
                        const PictureReport& pics) {
    std::string s = "{";
    // The comma is left out only while `s` holds nothing but the opening brace. Values keep six
    // significant digits, so 12345678 is written as 1.23457e+07. Keys are not escaped and must be
    // plain text.
    auto num = [&](const char* k, double v) {
        s += (s.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + Fmt("%.6g", v);
    };
    auto str = [&](const char* k, const std::string& v) {
        s += (s.size() > 1 ? "," : "") + std::string("\"") + k + "\":" + JsonString(v);
    };
    str("input", input.name);
    str("outcome", p.outcome == Outcome::kPlayed ? "played" : "failed");
    str("reason", p.reason);
    num("redirected", p.shape.renderer ? 1 : 0);
    num("video_redirected", p.shape.video_redirected ? 1 : 0);
    num("audio_redirected", p.shape.audio_redirected ? 1 : 0);
    str("video_type", p.shape.video_type);
    num("duration_s", static_cast<double>(input.duration) / 1e7);
    num("wall_s", p.wall_s);
    // Written without num() because six significant digits are too few for a clock that may have
    // run for days: 123456.789 would become 123457. The leading comma relies on keys having been
    // written before.
    s += ",\"start_mono_s\":" + Fmt("%.6f", p.start_mono_s) +
         ",\"end_mono_s\":" + Fmt("%.6f", p.end_mono_s);
    num("cpu_s", p.cpu_s);
    num("local_frames", p.local_frames);
    num("local_audio_bytes", static_cast<double>(p.local_audio_bytes));
    // These keys are missing altogether for a local play, so a reader must treat them as optional.
    if (c != nullptr) {
        num("video_samples", static_cast<double>(c->video_samples));
        num("audio_samples", static_cast<double>(c->audio_samples));
        num("end_of_streams", static_cast<double>(c->end_of_streams));
        num("av_bytes", static_cast<double>(c->av_bytes));
        num("video_decoded", static_cast<double>(c->video_decoded));
        num("audio_decoded", static_cast<double>(c->audio_decoded));
        num("decode_errors", static_cast<double>(c->decode_errors));
        num("av_offset_ms", static_cast<double>(c->av_offset) / 1e4);
        num("av_offset_max_ms", static_cast<double>(c->av_offset_max) / 1e4);
        num("messages16", static_cast<double>(c->messages16));
    }
    num("sheet_frames", pics.sheet_frames);
    num("sheet_equal", pics.sheet_equal);
    num("sheet_min_psnr", pics.sheet_min_psnr);
    str("window_colour", pics.window_colour);
    return s + "}\n";
}

}  // namespace mmr::play
