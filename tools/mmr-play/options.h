// The mmr-play command line.
#pragma once

#include <string>
#include <vector>

namespace mmr::play {

struct PlayOptions {
    std::string input;                     // file or URL; empty: the built-in clip
    std::string out_dir = "mmr-play-out";  // pictures and logs
    bool no_client = false;                // show the fallback: no client, local playback
    bool compare_local = false;            // play twice, redirected and decoded locally
    bool quiet = false;                    // no progress line
    std::string client_program;            // empty: the mmr-client built beside mmr-play
    std::string module_path;               // empty: the TaviMMRFilter module of the build
    std::vector<std::string> client_args;  // passed on to mmr-client
    int av_port = 0;                       // 0: the product's default
    int sheet_frames = 8;                  // frames on the contact sheet
    int timeout_s = 0;                     // 0: twice the clip's length plus a minute
    bool keep_session_dir = false;
    bool fast_client = false;  // the client only reads: no decoding, no pictures
    bool fast = false;         // the client decodes at machine speed instead of in real time
    bool window = false;       // the client shows the video in a window
    std::string script;        // control steps during the play ("pause@2s,run@3s,...")
    std::string run_when;      // wait for this file before running the graph (lines players up)
    std::string channel_dir;   // play through the client listening there; none is started
    bool verbose = false;      // -v: also the debugger output of the filters, as it comes
    std::string json_path;     // --json FILE|-: summary.json also there ("-": standard output)
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

ParseResult ParseArgs(const std::vector<std::string>& args, PlayOptions* options,
                      std::string* error);
std::string Usage();
std::string Version();

}  // namespace mmr::play
