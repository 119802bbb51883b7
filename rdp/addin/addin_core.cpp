#include "rdp/addin/addin_core.h"

#include <cstdlib>
#include <set>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>

#include "client/options.h"
#include "client/present/presentation_sink.h"
#include "rdp/addin/channel_worker.h"
#include "rdp/addin/screen_placement.h"

namespace mmr::rdp {
namespace {

bool ParseArgs(const std::vector<std::string>& in, client::ClientConfig* config,
               client::present::PresentConfig* present, WorkerConfig* worker, std::string* error) {
    // mmr-client's options that take a value: "--delay,RUN:3000" keeps its value whole.
    static const std::set<std::string> kTakesValue = {
        "--refuse",      "--refuse-subtype", "--delay",     "--never-answer", "--drop-on",
        "--transport",   "--open-url",       "--log",       "--save-frames",  "--save-every",
        "--channel-dir", "--channel-tcp",    "--jitter-ms", "--end-of-stream"};
    std::vector<std::string> args;
    bool expect_value = false;
    for (const std::string& a : in) {
        // The add-in's own options; the rest are mmr-client's.
        if (a == "plain-client") {
            worker->plain = true;
            continue;
        }
        if (a.rfind("stop-reading-after:", 0) == 0) {
            char* end = nullptr;
            const std::string v = a.substr(19);
            worker->stop_reading_after = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || worker->stop_reading_after == 0) {
                *error = "stop-reading-after needs a byte count above 0";
                return false;
            }
            continue;
        }
        if (a.rfind("--", 0) == 0) {
            args.push_back(a);
            expect_value = kTakesValue.count(a) != 0;
            continue;
        }
        if (expect_value) {
            args.push_back(a);
            expect_value = false;
            continue;
        }
        const size_t colon = a.find(':');
        if (colon != std::string::npos && colon > 0) {
            args.push_back("--" + a.substr(0, colon));
            args.push_back(a.substr(colon + 1));
        } else {
            args.push_back("--" + a);  // a flag, e.g. "decode"
        }
    }
    // mmr-client's presentation options too (--present, --window, --audio, ...).
    auto extra = [present](const std::vector<std::string>& a, size_t i, std::string* why) {
        return client::present::ParsePresentOption(a, i, present, why);
    };
    switch (client::ParseOptions(args, config, error, extra)) {
        case client::ParseOutcome::kRun:
            return true;
        case client::ParseOutcome::kHelp:
        case client::ParseOutcome::kVersion:
            *error = "--help and --version are not options of the add-in";
            return false;
        case client::ParseOutcome::kError:
            return false;
    }
    return false;
}

// The JSON log as mmr-client writes it, one file for every stream's core: each line's
// channel number becomes the stream's, counted from 1 as mmr-client counts its channels.
class AddinLog {
public:
    bool Open(const std::string& path, std::string* error) {
        if (path.empty())
            return true;
        file_ = std::fopen(path.c_str(), "ae");
        if (file_ == nullptr) {
            *error = "cannot open log file " + path;
            return false;
        }
        return true;
    }
    ~AddinLog() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    void Line(int channel, const std::string& line) {
        if (file_ == nullptr)
            return;
        static const std::regex kChan("\"chan\":[0-9]+");
        const std::string out =
            std::regex_replace(line, kChan, "\"chan\":" + std::to_string(channel),
                               std::regex_constants::format_first_only);
        std::lock_guard<std::mutex> lock(mu_);
        std::fputs(out.c_str(), file_);
        if (out.empty() || out.back() != '\n')
            std::fputc('\n', file_);
        std::fflush(file_);
    }
    // A line made here (the presentation's): it gets its time from the log's start.
    void Own(const std::string& json) {
        if (file_ == nullptr || json.size() < 2 || json[0] != '{')
            return;
        char t[48];
        std::snprintf(
            t, sizeof t, "{\"t_ms\":%.3f%s",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                .count(),
            json == "{}" ? "" : ",");
        std::lock_guard<std::mutex> lock(mu_);
        std::fputs(t, file_);
        std::fputs(json.c_str() + 1, file_);
        std::fputc('\n', file_);
        std::fflush(file_);
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mu_;
    std::FILE* file_ = nullptr;
};

void Notice(const std::string& text) {
    std::fprintf(stderr, "MMRVDX add-in: %s\n", text.c_str());
}

class Core : public AddinCore {
public:
    Core(client::ClientConfig config, const client::present::PresentConfig& present,
         WorkerConfig worker, const AddinSession& session,
         std::function<bool(const uint8_t*, size_t)> write)
        : log_path_(config.log_path),
          session_(session),
          worker_(
              Embedded(std::move(config), present), worker, std::move(write),
              [this](int chan, const std::string& line) { log_.Line(chan, line); }, Notice) {}
    ~Core() override { Stop(); }

    bool Start(std::string* error) {
        if (!log_.Open(log_path_, error))
            return false;
        log_.Line(
            0,
            "{\"t_ms\":0.000,\"rec\":\"event\",\"event\":\"listening\",\"endpoint\":\"rdp:MMRVDX@" +
                session_.server + "\"}");
        worker_.Start();
        return true;
    }
    bool Push(const uint8_t* data, size_t size) override { return worker_.Push(data, size); }
    void Stop() override {
        if (stopped_)
            return;
        stopped_ = true;
        worker_.Stop();
    }

private:
    // mmr-client's configuration as the embedded core takes it. The AV connection may go
    // to the RDP server the client dialled (and loopback), not to any address of this
    // machine as mmr-client's (whose server is local) may. The core writes no log of its
    // own: its lines come to AddinLog. Presenting, each stream's presentation sink is
    // placed over the RDP window.
    client::CoreConfig Embedded(client::ClientConfig config,
                                const client::present::PresentConfig& present) {
        client::CoreConfig core = config;
        // mmr-client's front end reads at machine speed unless it presents; embedded, the
        // core's bound holds, so the server feels a thin client that stops reading.
        core.av_receive_buffer = client::kDefaultAvReceiveBuffer;
        core.av_addresses.local_addresses = false;
        core.av_addresses.server_address = session_.server;
        core.log_path.clear();
        if (present.enabled) {
            core.decode = true;  // presenting needs the decoded pictures and sound
            auto base = client::present::PresentationFactory(
                present, [this](const client::JsonLine& line) { log_.Own(line.Text()); }, Notice,
                nullptr);
            core.presentation = [this, base](int channel) {
                std::unique_ptr<client::MediaSink> sink = base(channel);
                return Placer().Wrap(std::move(sink), channel);
            };
        }
        return core;
    }

    // Made on the first presentation, on a core's thread: connecting to the X display is
    // not for FreeRDP's callback that starts the add-in.
    ScreenPlacement& Placer() {
        std::lock_guard<std::mutex> lock(placement_mu_);
        if (!placement_) {
            std::string why;
            // The presentation's own windows are titled "mmr-client session N".
            std::unique_ptr<ClientWindow> window = OpenClientWindow("mmr-client session", &why);
            if (!window)
                Notice("the video is placed in screen coordinates as the server gives them: " +
                       why);
            placement_ = std::make_unique<ScreenPlacement>(
                std::move(window),
                DesktopView{session_.desktop_width, session_.desktop_height, session_.smart_sizing},
                [this](const std::string& line) { log_.Own(line); });
        }
        return *placement_;
    }

    const std::string log_path_;
    const AddinSession session_;
    AddinLog log_;
    std::mutex placement_mu_;
    std::unique_ptr<ScreenPlacement> placement_;  // guarded by placement_mu_; outlives the cores
    ChannelWorker worker_;
    bool stopped_ = false;
};

}  // namespace

bool CheckAddinArgs(const std::vector<std::string>& args, std::string* error) {
    client::ClientConfig config;
    client::present::PresentConfig present;
    WorkerConfig worker;
    return ParseArgs(args, &config, &present, &worker, error);
}

std::unique_ptr<AddinCore> StartAddinCore(const std::vector<std::string>& args,
                                          const AddinSession& session,
                                          std::function<bool(const uint8_t*, size_t)> write,
                                          std::string* error) {
    client::ClientConfig config;
    client::present::PresentConfig present;
    WorkerConfig worker;
    if (!ParseArgs(args, &config, &present, &worker, error))
        return nullptr;
    auto core =
        std::make_unique<Core>(std::move(config), present, worker, session, std::move(write));
    if (!core->Start(error))
        return nullptr;
    return core;
}

}  // namespace mmr::rdp
