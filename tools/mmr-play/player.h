// One playback as a media player does it: RenderFile on the host graph manager, Run, wait
// for EC_COMPLETE, Stop, release. While it plays it watches the client process and its log
// and reports progress; it measures the CPU time this process spends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/client_process.h"
#include "tools/mmr-play/input_check.h"
#include "tools/mmr-play/link_figures.h"
#include "tools/mmr-play/png_io.h"
#include "tools/mmr-play/script.h"

namespace mmr::play {

enum class Outcome { kPlayed, kFailed, kBadInput };

// What the graph looked like after RenderFile.
struct GraphShape {
    bool renderer = false;          // the redirection renderer is in the graph
    bool url_source = false;        // the URL source filter is: the client plays the URL
    bool video_redirected = false;  // its video input is connected
    bool audio_redirected = false;
    std::string video_type;  // subtype of the redirected video ("MP4S", "MMRJPEG", ...)
    int decoders = 0;        // host decoders in the graph
    bool local_video = false, local_audio = false;  // a local renderer plays the stream
    bool local_video_connected = false;             // the Video Renderer shows decoded video
    std::vector<std::string> filters;               // names, in the graph's order
};

struct PlayStats {
    Outcome outcome = Outcome::kFailed;
    std::string reason;  // why it failed
    GraphShape shape;
    double cpu_s = 0;                         // CPU time of this process from Run to the end
    double wall_s = 0;                        // from Run to EC_COMPLETE
    double start_mono_s = 0, end_mono_s = 0;  // the same on the machine's monotonic clock
    int32_t local_frames = 0;                 // frames the Video Renderer stand-in presented
    int64_t local_audio_bytes = 0;            // what the audio renderer stand-in played
    Picture window;         // the stand-in's last frame: the server's local window
    bool has_link = false;  // the client link's figures of the session, read after Stop
    MmrSessionFigures link{};
    std::string window_format;
    // The graph's length after RenderFile (IMediaSeeking::GetDuration), 100-ns units; -1
    // when it has none. For a URL the client plays, the length the client's reply gave.
    int64_t duration = -1;
    // Debugger output of the filters during the play, each text as written.
    std::vector<std::string> debugger_output;
};

struct PlayRequest {
    InputInfo input;
    ClientProcess* client = nullptr;  // null: no client (local playback)
    ClientLogReader* log = nullptr;   // the client's log, when there is a client
    int timeout_s = 60;
    const LinkFigures* link = nullptr;  // the client link's live figures, when available
    // Called every progress_every_s seconds while playing with the stream time reached and
    // the client link's figures so far (null when there are none); never while playing when
    // progress_every_s is 0 (no progress is shown: the loop need not wake for it).
    std::function<void(double media_s, const MmrSessionFigures* link)> progress;
    double progress_every_s = 0.25;
    // Asked while playing: a reason to give up (the channel is gone), or empty.
    std::function<std::string()> watch;
    // Called once the graph is built, right before Run.
    std::function<void()> before_run;
    // Control steps done while playing; a stop step ends the play (no EC_COMPLETE comes).
    ScriptRunner* script = nullptr;
    // A line for the user while it plays ("waiting for the client's message 16 ...").
    std::function<void(const std::string&)> notice;
};

PlayStats Play(const PlayRequest& request);

// The CPU time of this process so far, in seconds.
double ProcessCpuSeconds();

}  // namespace mmr::play
