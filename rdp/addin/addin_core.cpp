#include "rdp/addin/addin_core.h"

#include <cstdlib>
#include <set>

#include "client/client_core.h"
#include "client/options.h"
#include "client/stats.h"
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
        // The add-in's own option; the rest are mmr-client's.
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
            *error = "help is not an option of the add-in";
            return false;
        case client::ParseOutcome::kError:
            return false;
    }
    return false;
}

class Core : public AddinCore {
public:
    Core(client::ClientConfig config, WorkerConfig worker,
         std::function<bool(const uint8_t*, size_t)> write)
        : core_(std::move(config)), worker_(core_, worker, std::move(write)) {}
    ~Core() override { Stop(); }

    bool Start(const std::string& server, std::string* error) {
        if (!core_.config().log_path.empty() && !core_.log().Open(core_.config().log_path, error))
            return false;
        core_.log().Write(client::JsonLine()
                              .Str("rec", "event")
                              .Str("event", "listening")
                              .Str("endpoint", "rdp:MMRVDX@" + server));
        worker_.Start();
        return true;
    }
    bool Push(const uint8_t* data, size_t size) override { return worker_.Push(data, size); }
    void Stop() override {
        if (stopped_)
            return;
        stopped_ = true;
        worker_.Stop();
        core_.SignalStop();
        core_.log().Write(client::SummaryLine(core_.Stats()));
    }

private:
    client::ClientCore core_;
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
    auto core = std::make_unique<Core>(std::move(config), worker, std::move(write));
    if (!core->Start(server, error))
        return nullptr;
    return core;
}

}  // namespace mmr::rdp
