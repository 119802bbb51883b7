// mmr-client: the reference thin client as a program. Exit 0 when done (signal, or --once
// after the last session), 2 for bad options, an unusable endpoint or a server that speaks
// nonsense.
#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/options.h"
#include "client/present/presentation_sink.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// FFmpeg's messages, as this program's own lines on stderr. The program owns its process, so
// it may set the callback; an embedding leaves that to its host.
void FfmpegLog(void* avcl, int level, const char* fmt, va_list args) {
    if (level > av_log_get_level())
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    std::fprintf(stderr, "mmr-client: ffmpeg: %s", line);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mmr::client;
    std::vector<std::string> args(argv + 1, argv + argc);
    ClientConfig config;
    std::string error;
    present::PresentConfig presentation;
    bool read_only = false;
    auto extra = [&](const std::vector<std::string>& a, size_t i, std::string* why) {
        if (a[i] == "--read-only") {
            read_only = true;
            return 1;
        }
        return present::ParsePresentOption(a, i, &presentation, why);
    };
    switch (ParseOptions(args, &config, &error, extra)) {
        case ParseOutcome::kHelp:
            std::fputs(UsageText().c_str(), stdout);
            std::fputs(present::PresentUsage().c_str(), stdout);
            std::fputs(
                "  --read-only           read the AV connections only: nothing decoded,\n"
                "                        JPEG frames included (without --decode)\n",
                stdout);
            return 0;
        case ParseOutcome::kVersion:
            std::printf("mmr-client %s\n", MMR_PRODUCT_VERSION);
            return 0;
        case ParseOutcome::kError:
            std::fprintf(stderr, "mmr-client: %s\n", error.c_str());
            return 2;
        case ParseOutcome::kRun:
            break;
    }

    // SIGINT and SIGTERM end the client in an orderly way: blocked here (before any thread
    // starts, so every thread inherits the mask) and taken with sigtimedwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    av_log_set_callback(&FfmpegLog);
    config.read_only = read_only;
    auto figures = std::make_shared<present::FiguresCollector>();
    auto log_to = std::make_shared<JsonLog*>(nullptr);  // the client's log, once it exists
    if (presentation.enabled) {
        config.decode = true;  // presenting needs the decoded pictures and sound
        // The jitter buffer, not the kernel, holds what the client has not presented yet.
        config.av_receive_buffer = kDefaultAvReceiveBuffer;
        config.presentation = present::PresentationFactory(
            presentation,
            [log_to](const JsonLine& line) {
                if (*log_to != nullptr)
                    (*log_to)->Write(line);
            },
            [](const std::string& text) { std::fprintf(stderr, "mmr-client: %s\n", text.c_str()); },
            figures);
    }
    Client client(config);
    *log_to = &client.log();
    if (!client.Start(&error)) {
        std::fprintf(stderr, "mmr-client: %s\n", error.c_str());
        return 2;
    }
    std::fprintf(stderr, "mmr-client: listening on %s\n", client.endpoint().c_str());

    const timespec poll_interval{0, 100 * 1000 * 1000};
    std::string reason = "stopped";
    for (;;) {
        if (client.WaitDone(std::chrono::milliseconds(0)))
            break;
        if (const int sig = sigtimedwait(&stop_signals, nullptr, &poll_interval); sig > 0) {
            reason = sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM";
            break;
        }
    }
    client.Stop(reason);
    client.LogSummary();
    std::string fatal = client.FatalError();
    std::fputs(SummaryText(client.Stats()).c_str(), stdout);
    for (const auto& [session, f] : figures->Take())
        std::fputs(present::FiguresText(session, f).c_str(), stdout);
    std::fflush(stdout);
    if (!fatal.empty()) {
        std::fprintf(stderr, "mmr-client: the server speaks nonsense: %s\n", fatal.c_str());
        return 2;
    }
    return 0;
}
