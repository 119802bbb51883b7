// The link check: the server side of the client link driven step by step against whatever
// thin client listens on the session's channel, with one line per step and a verdict.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
};

// One step of a run as the text line shows it.
struct LinkCheckStep {
    enum class Outcome { kOk, kFail, kSkip };
    Outcome outcome = Outcome::kOk;
    std::string step;    // "INITIALIZE_PROXY", "AV data", ...
    std::string detail;  // what the server saw
    double ms = 0;       // the step's time; 0 for a skipped step
};

// What a run found: every step in order and the verdict.
struct LinkCheckReport {
    std::string endpoint;  // the channel endpoint checked
    std::vector<LinkCheckStep> steps;
    bool passed = false;
    int failed = 0;     // steps that failed
    std::string cause;  // the first failed step and why; empty on a pass
};

enum class ParseOutcome { kRun, kHelp, kError };

ParseOutcome ParseLinkCheckOptions(const std::vector<std::string>& args, LinkCheckOptions* out,
                                   std::string* error);
std::string LinkCheckUsage();

// Runs every step, printing one line per step and the verdict to `out`, and filling
// `report` when given. true: pass.
bool RunLinkCheck(const LinkCheckOptions& options, std::FILE* out,
                  LinkCheckReport* report = nullptr);

// The report as one JSON object (no trailing newline), for a client maker's CI.
std::string LinkCheckJson(const LinkCheckOptions& options, const LinkCheckReport& report);

}  // namespace mmr::linkcheck
