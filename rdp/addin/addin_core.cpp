#include "rdp/addin/addin_core.h"

#include <cstdlib>
#include <set>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>

#include "client/options.h"
#include "rdp/addin/channel_worker.h"

namespace mmr::rdp {
namespace {

bool ParseArgs(const std::vector<std::string>& in, client::ClientConfig* config,
               WorkerConfig* worker, std::string* error) {
    // mmr-client's options that take a value: "--delay,RUN:3000" keeps its value whole.
    static const std::set<std::string> kTakesValue = {
        "--refuse",      "--refuse-subtype", "--delay",       "--never-answer",
        "--drop-on",     "--transport",      "--open-url",    "--log",
        "--save-frames", "--save-every",     "--channel-dir", "--channel-tcp"};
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
    switch (client::ParseOptions(args, config, error)) {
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

private:
    std::mutex mu_;
    std::FILE* file_ = nullptr;
};

class Core : public AddinCore {
public:
    Core(client::ClientConfig config, WorkerConfig worker, const std::string& server,
         std::function<bool(const uint8_t*, size_t)> write)
        : log_path_(config.log_path),
          worker_(
              Embedded(std::move(config), server), worker, std::move(write),
              [this](int chan, const std::string& line) { log_.Line(chan, line); },
              [](const std::string& text) {
                  std::fprintf(stderr, "MMRVDX add-in: %s\n", text.c_str());
              }) {}
    ~Core() override { Stop(); }

    bool Start(const std::string& server, std::string* error) {
        if (!log_.Open(log_path_, error))
            return false;
        log_.Line(
            0,
            "{\"t_ms\":0.000,\"rec\":\"event\",\"event\":\"listening\",\"endpoint\":\"rdp:MMRVDX@" +
                server + "\"}");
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
    // own: its lines come to AddinLog.
    static client::CoreConfig Embedded(client::ClientConfig config, const std::string& server) {
        client::CoreConfig core = config;
        core.av_addresses.local_addresses = false;
        core.av_addresses.server_address = server;
        core.log_path.clear();
        return core;
    }

    const std::string log_path_;
    AddinLog log_;
    ChannelWorker worker_;
    bool stopped_ = false;
};

}  // namespace

bool CheckAddinArgs(const std::vector<std::string>& args, std::string* error) {
    client::ClientConfig config;
    WorkerConfig worker;
    return ParseArgs(args, &config, &worker, error);
}

std::unique_ptr<AddinCore> StartAddinCore(const std::vector<std::string>& args,
                                          const std::string& server,
                                          std::function<bool(const uint8_t*, size_t)> write,
                                          std::string* error) {
    client::ClientConfig config;
    WorkerConfig worker;
    if (!ParseArgs(args, &config, &worker, error))
        return nullptr;
    auto core = std::make_unique<Core>(std::move(config), worker, server, std::move(write));
    if (!core->Start(server, error))
        return nullptr;
    return core;
}

}  // namespace mmr::rdp
