// mmr-linkcheck: does the thin client that listens on this session's channel speak the
// client-link protocol? Exit 0 pass, 1 fail, 2 bad options.
#include <cstdio>

#include "tools/mmr-linkcheck/linkcheck.h"

int main(int argc, char** argv) {
    using namespace mmr::linkcheck;
    LinkCheckOptions options;
    std::string error;
    switch (
        ParseLinkCheckOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        case ParseOutcome::kHelp:
            std::fputs(LinkCheckUsage().c_str(), stdout);
            return 0;
        case ParseOutcome::kError:
            std::fprintf(stderr, "mmr-linkcheck: %s\n", error.c_str());
            return 2;
        case ParseOutcome::kRun:
            break;
    }
    return RunLinkCheck(options, stdout) ? 0 : 1;
}
