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
};

enum class ParseOutcome { kRun, kHelp, kError };

ParseOutcome ParseLinkCheckOptions(const std::vector<std::string>& args, LinkCheckOptions* out,
                                   std::string* error);
std::string LinkCheckUsage();

// Runs every step, printing one line per step and the verdict to `out`. true: pass.
bool RunLinkCheck(const LinkCheckOptions& options, std::FILE* out);

}  // namespace mmr::linkcheck
