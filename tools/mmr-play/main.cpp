// mmr-play [options] [FILE|URL]: plays a clip the way a media player in a session does and
// shows what the thin client saw. Exit 0 played, 1 playback failed, 2 bad arguments or
// unreadable input.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/mmr-play/interrupt.h"
#include "tools/mmr-play/options.h"
#include "tools/mmr-play/run.h"

int main(int argc, char** argv) {
    using namespace mmr::play;
    InstallInterruptHandling();
    PlayOptions options;
    std::string error;
    switch (ParseArgs(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        case ParseResult::kHelp:
            std::fputs(Usage().c_str(), stdout);
            return kExitPlayed;
        case ParseResult::kVersion:
            std::fputs(Version().c_str(), stdout);
            return kExitPlayed;
        case ParseResult::kError:
            std::fprintf(stderr, "mmr-play: %s (--help lists the options)\n", error.c_str());
            return kExitBadInput;
        case ParseResult::kRun:
            break;
    }
    return RunPlay(options);
}
