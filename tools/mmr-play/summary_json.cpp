/*
 * Builds the JSON summary of one run as a single object, from the input, the play's figures, the
 * client's counts and the picture report. SummaryJson adds the fields one after another to a
 * Fields object, which places the commas and writes null for a missing value. If makes a number
 * present or missing by a condition, so a group of fields goes null together when its source is
 * absent. No field is skipped, so a reader finds the same keys in the same order after a failed
 * run as after a good one.
 */
#include "tools/mmr-play/summary_json.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

namespace mmr::play {
namespace {

std::string Quote(const std::string& s) {
    std::string out = "\"";
    // The unsigned type matters: as a negative char, a UTF-8 byte from 0x80 up would pass the c <
    // 0x20 test and be escaped. Such bytes are copied unchanged.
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

// Keys in a fixed order, each written once, null where there is no value.
class Fields {
public:
    void Num(const char* key, std::optional<double> v, const char* format = "%.6g") {
        // JSON has no spelling for NaN or infinity, so these become null like an absent value.
        if (!v || !std::isfinite(*v))
            return Raw(key, "null");
        char buf[64];
        std::snprintf(buf, sizeof buf, format, *v);
        Raw(key, buf);
    }
    void Str(const char* key, const std::string& v, bool null_when_empty = true) {
        Raw(key, v.empty() && null_when_empty ? "null" : Quote(v));
    }
    void Bool(const char* key, std::optional<bool> v) {
        Raw(key, !v ? "null" : (*v ? "true" : "false"));
    }
    void List(const char* key, const std::vector<std::string>& v) {
        std::string a = "[";
        for (size_t i = 0; i < v.size(); ++i)
            a += (i ? "," : "") + Quote(v[i]);
        Raw(key, a + "]");
    }
    // json goes in as it stands and must already be valid JSON; text that needs quoting has to
    // come through Str or List. The opening brace alone has size 1, so the first field gets no
    // comma.
    void Raw(const char* key, const std::string& json) {
        text_ += (text_.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + json;
    }
    // Closes a copy, leaving text_ open, so it gives the whole object only after the last field is
    // added.
    std::string Text() const { return text_ + "}\n"; }

private:
    std::string text_ = "{";
};

// v is evaluated before have is looked at, so the condition does not protect the expression:
// callers must guard a null pointer or a zero divisor inside the argument itself.
template <typename T>
std::optional<double> If(bool have, T v) {
    return have ? std::optional<double>(static_cast<double>(v)) : std::nullopt;
}

}  // namespace

std::string SummaryJson(const InputInfo& input, const PlayStats& p, const ClientTally* c,
                        const PictureReport& pics) {
    Fields f;
    const bool ran = p.start_mono_s > 0;  // the graph was run
    const bool url = p.shape.url_source;
    f.Num("schema_version", kSummarySchemaVersion);
    f.Str("tool", "mmr-play");
    f.Str("input", input.name);
    f.Str("input_kind", input.is_url ? "url" : "file");
    f.Str("outcome", p.outcome == Outcome::kPlayed     ? "played"
                     : p.outcome == Outcome::kBadInput ? "bad_input"
                                                       : "failed");
    f.Str("reason", p.outcome == Outcome::kPlayed ? "" : p.reason);
    // The URL case is tested first and wins if the renderer flag is set as well.
    f.Str("redirection", url ? "url_source" : p.shape.renderer ? "renderer" : "local");
    // 0 or 1, kept as numbers for the scripts that read them so.
    f.Num("redirected", p.shape.renderer || url ? 1 : 0);
    f.Num("video_redirected", p.shape.video_redirected ? 1 : 0);
    f.Num("audio_redirected", p.shape.audio_redirected ? 1 : 0);
    f.Str("video_type", p.shape.video_type);
    f.List("graph", p.shape.filters);
    // The input's own duration is preferred, and the play's is used when that is not positive.
    // Both are in 100 ns units: 25000000 gives 2.5 s, and a length still not positive gives null.
    const int64_t length = input.duration > 0 ? input.duration : p.duration;
    f.Num("duration_s", If(length > 0, static_cast<double>(length) / 1e7));
    f.Num("wall_s", If(ran, p.wall_s));
    // The default format keeps six significant digits and would turn 12345.678901 into 12345.7;
    // %.6f keeps the microseconds.
    f.Num("start_mono_s", If(ran, p.start_mono_s), "%.6f");
    f.Num("end_mono_s", If(ran, p.end_mono_s), "%.6f");
    f.Num("cpu_s", If(ran, p.cpu_s));
    f.Num("local_frames", If(ran, p.local_frames));
    f.Num("local_audio_bytes", If(ran, p.local_audio_bytes));

    const bool client = c != nullptr;
    // The inner test on c is needed although client says the same, since the argument is read even
    // when the field will be null.
    f.Num("video_samples", If(client, c ? c->video_samples : 0));
    f.Num("audio_samples", If(client, c ? c->audio_samples : 0));
    f.Num("end_of_streams", If(client, c ? c->end_of_streams : 0));
    f.Num("av_bytes", If(client, c ? c->av_bytes : 0));
    // What the client decoded: of the AV packets, or of the URL it opened itself.
    f.Num("video_decoded", If(client, c ? (url ? c->url_video_decoded : c->video_decoded) : 0));
    f.Num("audio_decoded", If(client, c ? (url ? c->url_audio_decoded : c->audio_decoded) : 0));
    // Null and not 0 for a URL, so that it is not read as a count of no errors.
    f.Num("decode_errors", If(client && !url, c ? c->decode_errors : 0));
    const bool offset = client && c->has_offset;
    // Offsets are in 100 ns units, so 150000 is written as 15 ms.
    f.Num("av_offset_ms", If(offset, c ? static_cast<double>(c->av_offset) / 1e4 : 0));
    f.Num("av_offset_lowest_ms",
          If(offset, c ? static_cast<double>(c->av_offset_lowest) / 1e4 : 0));
    f.Num("av_offset_highest_ms",
          If(offset, c ? static_cast<double>(c->av_offset_highest) / 1e4 : 0));
    f.Num("av_offset_max_ms", If(offset, c ? static_cast<double>(c->av_offset_max) / 1e4 : 0));
    f.Num("messages16", If(client, c ? c->messages16 : 0));

    const bool link = p.has_link;
    const MmrSessionFigures& l = p.link;
    f.Num("link_video_samples", If(link, l.videoSamples));
    f.Num("link_audio_samples", If(link, l.audioSamples));
    f.Num("link_packets", If(link, l.avPackets));
    f.Num("link_av_bytes", If(link, l.avBytes));
    f.Num("link_send_ms", If(link, static_cast<double>(l.sendNs) / 1e6));
    f.Num("link_send_max_ms", If(link, static_cast<double>(l.sendMaxNs) / 1e6));
    f.Num("link_round_trips", If(link, l.commands));
    // Null without any round trip. The inner fallback to 1 keeps the division defined, as it is
    // worked out regardless: 6000000 ns over 4 commands gives 1.5 ms.
    f.Num("link_round_trip_avg_ms",
          If(link && l.commands > 0, static_cast<double>(l.commandNs) / 1e6 /
                                         static_cast<double>(l.commands > 0 ? l.commands : 1)));
    f.Num("link_round_trip_max_ms", If(link, static_cast<double>(l.commandMaxNs) / 1e6));
    f.Num("link_sent_without_wait", If(link, l.commandsNoWait));
    f.Num("link_dropped", If(link, l.dropped));

    const bool sheet = !pics.sheet.empty();
    f.Str("contact_sheet", pics.sheet);
    f.Num("sheet_frames", If(sheet, pics.sheet_frames));
    f.Num("sheet_equal", If(sheet, pics.sheet_equal));
    // A negative value means there is no PSNR to report and becomes null, even when a sheet was
    // drawn.
    f.Num("sheet_min_psnr", If(sheet && pics.sheet_min_psnr >= 0, pics.sheet_min_psnr));
    f.Str("local_window", pics.window);
    f.Str("window_colour", pics.window_colour);
    f.Str("timeline", pics.timeline);
    f.List("debugger_output", p.debugger_output);
    // Only a line equal to the whole marker text counts. With no debugger output the answer is
    // false, not null.
    bool refused = false;
    for (const std::string& t : p.debugger_output)
        refused = refused || t == "***ANOTHER INSTANCE***";
    f.Bool("second_renderer_refused", refused);
    f.Str("notes", pics.notes);
    return f.Text();
}

}  // namespace mmr::play
