// The link check: the server side of the client link driven step by step against whatever
// thin client listens on the session's channel, with one line per step and a verdict.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "netserver/records.h"
#include "tools/mmr-linkcheck/chunking.h"

namespace mmr::linkcheck {

struct LinkCheckOptions {
    int32_t av_count = 10;           // AUDIO_SAMPLE and VIDEO_SAMPLE packets, each
    int32_t av_bytes = 4096;         // payload bytes per packet
    uint32_t format_wait_ms = 8000;  // bound on VIDEO_FORMAT's otherwise infinite wait
    uint32_t eos_wait_ms = 10000;    // for message 16 after END_OF_STREAM
    // Multiplies every protocol wait of the network server (8 s, 50 s, the 30 s wait for
    // the AV connection), so that a client that never answers or never connects is found
    // out quickly.
    double wait_scale = 1.0;
    // --json: where the steps and verdict go as JSON; "-" is standard output (the text
    // then goes to standard error); empty: no JSON.
    std::string json_path;
    // --chunking: how the command records go on the channel; --seed: the random cuts'
    // seed (printed, so that a failing run can be repeated).
    Chunking chunking = Chunking::kNone;
    uint32_t seed = 0;
    bool seed_given = false;
    // The subtypes offered with VIDEO_FORMAT and AUDIO_FORMAT (WMV3 and WMA v2 unless
    // given), as GUIDs and as the user wrote them.
    GUID video_subtype{};
    GUID audio_subtype{};
    std::string video_subtype_text = "WMV3";
    std::string audio_subtype_text = "WMA v2 (0x0161)";
    // --channel-tcp HOST:PORT: the client's channel end listens there instead of on
    // <channel dir>/MMRVDX.
    std::string channel_tcp;
    int verbosity = 1;  // 0 -q: the verdict only; 1 every step; 2 -v: also each record's delivery
};

// The JSON report's layout; raised when a field changes meaning or goes.
constexpr int kLinkCheckSchemaVersion = 2;

// One step of a run as the text line shows it.
struct LinkCheckStep {
    // kRefused: the client said no to a format or a URL, which it may; not a failure.
    enum class Outcome { kOk, kFail, kSkip, kRefused };
    Outcome outcome = Outcome::kOk;
    std::string step;    // "INITIALIZE_PROXY", "AV data", ...
    std::string detail;  // what the server saw
    double ms = 0;       // the step's time; 0 for a skipped step
    // CONNECT_SOCKET: the address and port announced for the AV connection.
    std::string av_address;
    int32_t av_port = 0;
};

// What a run found: every step in order and the verdict.
struct LinkCheckReport {
    std::string endpoint;  // the channel endpoint checked
    std::vector<LinkCheckStep> steps;
    bool passed = false;
    int failed = 0;     // steps that failed
    int refused = 0;    // steps the client refused, as it may
    std::string cause;  // the first failed step and why; empty on a pass
};

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

ParseOutcome ParseLinkCheckOptions(const std::vector<std::string>& args, LinkCheckOptions* out,
                                   std::string* error);
std::string LinkCheckUsage();
std::string LinkCheckVersion();

// Runs every step, printing one line per step and the verdict to `out`, and filling
// `report` when given. true: pass.
bool RunLinkCheck(const LinkCheckOptions& options, std::FILE* out,
                  LinkCheckReport* report = nullptr);

// The report as one JSON object (no trailing newline), for a client maker's CI.
std::string LinkCheckJson(const LinkCheckOptions& options, const LinkCheckReport& report);

}  // namespace mmr::linkcheck
