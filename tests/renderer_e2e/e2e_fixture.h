// End-to-end set-up for the renderer: the host graph manager in this process with the
// module registered by its own DllRegisterServer into the registry store of a private
// directory, and mmr-client as a separate process on that directory's channel endpoint and
// a free AV port. The client's JSON log is read back as flat records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/graph/pin_util.h"
#include "platform/host/graph/test_sources.h"
#include "platform/os/registry.h"
#include "tests/client/subprocess.h"
#include "tests/os/temp_dir.h"

namespace mmr::test {

using mmr::host::ComPtr;

// One line of the client's log: its string and integer fields (nested objects skipped).
struct LogRecord {
    std::map<std::string, std::string> text;
    std::map<std::string, int64_t> num;

    std::string Str(const std::string& key) const;
    int64_t Int(const std::string& key) const;  // 0 when absent
    bool Is(const std::string& rec, const std::string& name = "") const;
};

std::vector<LogRecord> ParseLog(const std::string& text);

class RendererE2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts mmr-client with `args` (plus --log, and --once unless `once` is false: such a
    // client is killed at the end of the test) and waits for its endpoint.
    void StartClient(std::vector<std::string> args = {}, bool once = true);
    // Waits (bounded) for the client to exit; its exit code.
    int WaitClient(int ms = 30000);
    // Waits for the client to exit after the last session; true when it ended cleanly (the
    // server spoke no nonsense).
    bool FinishClient();
    // The client's log so far.
    std::vector<LogRecord> Log() const;
    // Commands of `name` in the log (AV packets with rec "av").
    std::vector<LogRecord> Commands(const std::string& name) const;
    std::vector<LogRecord> Packets(const std::string& name = "") const;
    // Waits (bounded) until `pred` holds for the log.
    bool WaitForLog(const std::function<bool(const std::vector<LogRecord>&)>& pred, int ms = 20000);

    ComPtr<IGraphBuilder> MakeGraph();
    ComPtr<IBaseFilter> AddSource(IGraphBuilder* graph, const mmr::host::TestSourceConfig& config,
                                  const char16_t* name);
    int FilterCount(IGraphBuilder* graph);
    // Holds one session open (a renderer in a graph of its own) until released, so that
    // graphs made one after the other share one channel, as in a player that keeps one.
    void HoldSession();
    void ReleaseHeldSession();
    // The renderer in the graph, if any (referenced).
    ComPtr<IBaseFilter> Renderer(IGraphBuilder* graph);
    // Waits (bounded) for an event; true when `code` came.
    bool WaitForEvent(IGraphBuilder* graph, LONG code, int ms);

    mmr::test::TempDir dir_;
    int32_t av_port_ = 0;
    std::unique_ptr<mmr::client::testing::Subprocess> client_;

private:
    bool once_ = true;
    ComPtr<IGraphBuilder> held_graph_;
    ComPtr<IBaseFilter> held_filter_;
    std::unique_ptr<mmr::os::Registry> registry_;
    mmr::os::Registry* previous_registry_ = nullptr;
};

// Checksum of a payload as the client logs it (FNV-1a over 64-bit little-endian words, the
// tail bytes one by one).
uint64_t PayloadChecksum(const uint8_t* data, size_t size);

}  // namespace mmr::test
