// mmr-linkcheck: does the thin client that listens on this session's channel speak the
// client-link protocol? Exit 0 pass, 1 fail, 2 bad options or an unwritable JSON file.
#include <cerrno>
#include <cstdio>
#include <cstring>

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
        case ParseOutcome::kVersion:
            std::fputs(LinkCheckVersion().c_str(), stdout);
            return 0;
        case ParseOutcome::kError:
            std::fprintf(stderr, "mmr-linkcheck: %s\n", error.c_str());
            return 2;
        case ParseOutcome::kRun:
            break;
    }

    // The JSON file is emptied before the check, so that a run that dies leaves no verdict
    // of an earlier run behind, and one that cannot be written is found before the client
    // is bothered.
    const bool json_to_stdout = options.json_path == "-";
    std::FILE* json = json_to_stdout ? stdout : nullptr;
    if (!options.json_path.empty() && !json_to_stdout) {
        json = std::fopen(options.json_path.c_str(), "w");
        if (json == nullptr) {
            std::fprintf(stderr, "mmr-linkcheck: cannot write %s: %s\n", options.json_path.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }

    LinkCheckReport report;
    const bool passed = RunLinkCheck(options, json_to_stdout ? stderr : stdout, &report);
    if (json != nullptr) {
        const std::string text = LinkCheckJson(options, report) + "\n";
        bool written = std::fwrite(text.data(), 1, text.size(), json) == text.size();
        written = (json_to_stdout ? std::fflush(json) : std::fclose(json)) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "mmr-linkcheck: cannot write %s: %s\n",
                         json_to_stdout ? "the JSON to standard output" : options.json_path.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    return passed ? 0 : 1;
}
