#include "rdp/addin/addin_core.h"

#include "client/client_core.h"
#include "client/options.h"
#include "client/stats.h"
#include "rdp/addin/channel_worker.h"

namespace mmr::rdp {
namespace {

bool ParseArgs(const std::vector<std::string>& in, client::ClientConfig* config,
               std::string* error) {
    std::vector<std::string> args;
    for (const std::string& a : in) {
        const size_t colon = a.find(':');
        if (a.rfind("--", 0) != 0 && colon != std::string::npos && colon > 0) {
            args.push_back("--" + a.substr(0, colon));
            args.push_back(a.substr(colon + 1));
        } else if (a.rfind("--", 0) != 0 && (args.empty() || args.back().rfind("--", 0) != 0 ||
                                             args.back().find(' ') != std::string::npos)) {
            args.push_back("--" + a);  // a flag, e.g. "decode"
        } else {
            args.push_back(a);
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
    Core(client::ClientConfig config, std::function<bool(const uint8_t*, size_t)> write)
        : core_(std::move(config)), worker_(core_, WorkerConfig{}, std::move(write)) {}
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
    return ParseArgs(args, &config, error);
}

std::unique_ptr<AddinCore> StartAddinCore(const std::vector<std::string>& args,
                                          const std::string& server,
                                          std::function<bool(const uint8_t*, size_t)> write,
                                          std::string* error) {
    client::ClientConfig config;
    if (!ParseArgs(args, &config, error))
        return nullptr;
    auto core = std::make_unique<Core>(std::move(config), std::move(write));
    if (!core->Start(server, error))
        return nullptr;
    return core;
}

}  // namespace mmr::rdp
