// The URL source filter's end-to-end set-up: a world of its own per test (channel
// directory, registry store, the filter's class and protocol entries) and mmr-client as a
// separate process on it, whose JSON log is read back.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/graph/host_interfaces.h"
#include "tests/client/subprocess.h"
#include "tests/srcfilter/src_fixture.h"

namespace mmr::srctest {

using client::testing::Subprocess;
inline const std::string kClient = MMR_CLIENT_PROGRAM;
constexpr int kWaitMs = 20000;  // bounded, generous for a sanitizer build
inline const HRESULT kNotSupported = HRESULT_FROM_WIN32(50);

// `"session":N,` of a log line, a part that matches only that session's lines ("" when the
// line names no session).
inline std::string SessionOf(const std::string& line) {
    const size_t at = line.find("\"session\":");
    if (at == std::string::npos)
        return "";
    const size_t end = line.find_first_of(",}", at);
    return end == std::string::npos ? "" : line.substr(at, end - at) + ",";
}

class SrcE2e : public ::testing::Test {
protected:
    // Starts mmr-client on the world's channel directory and waits until its log says it
    // listens.
    std::unique_ptr<Subprocess> StartClient(std::vector<std::string> args,
                                            const std::string& log = "client.jsonl") {
        log_ = world_->dir() + "/" + log;
        args.insert(args.begin(), {"--once", "--log", log_, "--channel-dir", world_->ChannelDir()});
        auto p = std::make_unique<Subprocess>(kClient, args, Env());
        EXPECT_TRUE(p->Started());
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (LogLines({"\"event\":\"listening\""}).empty() &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(LogLines({"\"event\":\"listening\""}).empty()) << "client not listening";
        return p;
    }
    std::vector<std::pair<std::string, std::string>> Env() const {
        return {{"MMR_CHANNEL_DIR", world_->ChannelDir()},
                {"MMR_REGISTRY", world_->RegistryPath()}};
    }

    // Whole lines of the client's log that contain every one of `parts`.
    std::vector<std::string> LogLines(const std::vector<std::string>& parts) const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.back() != '}')
                continue;  // still being written
            bool all = true;
            for (const std::string& p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                out.push_back(line);
        }
        return out;
    }
    static std::vector<std::string> With(const char* name, std::vector<std::string> parts) {
        parts.push_back("\"rec\":\"command\"");
        parts.push_back(std::string("\"name\":\"") + name + "\"");
        return parts;
    }
    std::vector<std::string> Sent(const char* name, std::vector<std::string> parts = {}) const {
        return LogLines(With(name, std::move(parts)));
    }
    bool WaitSent(const char* name, std::vector<std::string> parts, size_t n = 1) const {
        const auto want = With(name, std::move(parts));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (LogLines(want).size() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The session of the first command `name` with `parts` sent so far ("" when there is none).
    // Rendering a source's colour-key output tries the renderer too, as a player's graph
    // does: it joins, links and is dropped. Counts of a session's commands therefore name
    // the session.
    std::string SessionOfSent(const char* name, std::vector<std::string> parts = {}) const {
        const auto lines = Sent(name, std::move(parts));
        return lines.empty() ? "" : SessionOf(lines.front());
    }
    // Index of the first log line with every one of `parts`, or -1.
    long LineIndex(const std::vector<std::string>& parts) const {
        std::ifstream in(log_);
        long i = 0;
        for (std::string line; std::getline(in, line); ++i) {
            bool all = true;
            for (const std::string& p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                return i;
        }
        return -1;
    }

    std::unique_ptr<SrcWorld> world_ = std::make_unique<SrcWorld>();
    std::string log_;
};

template <typename Itf>
ComPtr<Itf> Query(IUnknown* from, REFIID iid) {
    ComPtr<Itf> p;
    EXPECT_EQ(from->QueryInterface(iid, p.OutVoid()), S_OK);
    return p;
}

inline std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> FrameTimes(IBaseFilter* renderer) {
    std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;
    Query<IMmrVideoRendererInfo>(renderer, IID_IMmrVideoRendererInfo)->GetFrameTimes(&times);
    return times;
}

inline bool WaitFrames(IBaseFilter* renderer, size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (FrameTimes(renderer).size() < n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace mmr::srctest
