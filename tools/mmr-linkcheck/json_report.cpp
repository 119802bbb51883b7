// The link check's report as JSON: the options it ran with, every step and the verdict.
#include <cmath>

#include "client/json_log.h"
#include "tools/mmr-linkcheck/linkcheck.h"

namespace mmr::linkcheck {

namespace {

// The switch has no default. A value outside the enumerators falls through to the last return and
// reads as a failure, not as a pass.
const char* OutcomeName(LinkCheckStep::Outcome outcome) {
    switch (outcome) {
        case LinkCheckStep::Outcome::kOk:
            return "ok";
        case LinkCheckStep::Outcome::kFail:
            return "fail";
        case LinkCheckStep::Outcome::kSkip:
            return "skip";
        case LinkCheckStep::Outcome::kRefused:
            return "refused";
    }
    return "fail";
}

}  // namespace

// Options and steps are built as JSON text first and put in with Raw, because Str would turn them
// into quoted strings.
std::string LinkCheckJson(const LinkCheckOptions& options, const LinkCheckReport& report) {
    using mmr::client::JsonLine;
    JsonLine opts;
    opts.Int("av_count", options.av_count)
        .Int("av_bytes", options.av_bytes)
        .Uint("format_wait_ms", options.format_wait_ms)
        .Uint("eos_wait_ms", options.eos_wait_ms)
        .Real("wait_scale", options.wait_scale)
        .Str("chunking", ChunkingName(options.chunking));
    // The seed has an effect only in random mode. The other modes write null, so the key is
    // present in every report.
    if (options.chunking == Chunking::kRandom)
        opts.Uint("seed", options.seed);
    else
        opts.Raw("seed", "null");
    opts.Str("video_subtype", options.video_subtype_text)
        .Str("audio_subtype", options.audio_subtype_text)
        .Str("channel_tcp", options.channel_tcp);

    std::string steps = "[";
    for (const LinkCheckStep& s : report.steps) {
        // A size above 1 means that an element already follows the "[", so the comma goes before
        // all elements but the first, and a report without steps gives "[]".
        if (steps.size() > 1)
            steps += ",";
        JsonLine step;
        step.Str("step", s.step).Str("result", OutcomeName(s.outcome)).Str("detail", s.detail);
        // A skipped step took no time of its own.
        step.Real("ms", s.outcome == LinkCheckStep::Outcome::kSkip ? NAN : s.ms);
        // Check::Run fills the address only on the CONNECT_SOCKET step, and only when
        // MmrConnectSocket succeeded. Other steps leave both keys out.
        if (!s.av_address.empty())
            step.Str("av_address", s.av_address).Int("av_port", s.av_port);
        steps += step.Text();
    }
    steps += "]";

    JsonLine out;
    out.Int("schema_version", kLinkCheckSchemaVersion)
        .Str("tool", "mmr-linkcheck")
        .Str("endpoint", report.endpoint)
        .Raw("options", opts.Text())
        .Raw("steps", steps)
        .Str("verdict", report.passed ? "pass" : "fail")
        .Int("failed", report.failed)
        .Int("refused", report.refused);
    // The cause is the step name and detail of the first failure. A passed run writes null, even
    // when the client refused some formats.
    if (report.passed)
        out.Raw("cause", "null");
    else
        out.Str("cause", report.cause);
    return out.Text();
}

}  // namespace mmr::linkcheck
