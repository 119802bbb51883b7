// Faults that come from threads meeting: the client's end-of-stream callback racing the
// destruction of its filter, and leaving the graph while the window thread is inside a
// command exchange that the client answers late.
#include <atomic>
#include <csignal>
#include <chrono>
#include <thread>

#include "platform/com/activation.h"
#include "platform/os/host_stand_ins.h"
#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"
#include "tests/support/module_under_test.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;

class FaultsE2e : public RendererE2e {};

// Message 16 for a session keeps coming on another thread (as the channel reader delivers it)
// while its filter ends its stream and is destroyed. Under the address sanitizer a callback
// that reached a destroyed filter is a use after free.
TEST_F(FaultsE2e, TheClientsEndOfStreamRacingTheFiltersDestructionNeverReachesItAfterwards) {
    StartClient();
    HoldSession();
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto graph = MakeGraph();
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CoCreateInstance(CLSID_TaviMMRFilter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, filter.OutVoid()),
                  S_OK);
        ASSERT_EQ(graph->AddFilter(filter.Get(), u"renderer"), S_OK);
        auto* renderer = static_cast<CTaviMMRFilter*>(filter.Get());
        const int32_t session = renderer->SessionId();
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop)
                CTaviMMRFilter::OnClientEvent(mmr::CLIENT_END_OF_STREAM, nullptr, 0, session);
        });
        // The end of stream makes a completion pending; the client answers it too.
        renderer->EndOfStream();
        filter.Reset();
        graph.Reset();  // the filter leaves its graph and is destroyed meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        reader.join();
        EXPECT_EQ(mmr::test::RendererInSlot(session % kRendererSlots), nullptr);
    }
    ReleaseHeldSession();
    EXPECT_TRUE(FinishClient());
}

TEST_F(FaultsE2e, LeavingTheGraphWhileTheWindowThreadWaitsForALateAnswerIsBounded) {
    mmr::os::SetHostMixerState({});
    StartClient({"--delay", "SET_VOLUME:1500"});
    auto graph = MakeGraph();
    ManualSource* video = nullptr;
    auto vf = MakeManualSource(GUID_NULL, CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240), &video);
    ASSERT_EQ(graph->AddFilter(vf.Get(), u"video"), S_OK);
    ASSERT_EQ(graph->Render(video->Pin()), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Pause()));  // the window thread runs from here
    mmr::os::HostMixerState muted;
    muted.muted = true;
    mmr::os::SetHostMixerState(muted);  // its next poll sends SET_VOLUME and waits
    ASSERT_TRUE(WaitForLog([](const std::vector<LogRecord>& log) {
        for (const LogRecord& r : log)
            if (r.Is("command", "SET_VOLUME"))
                return true;
        return false;
    }));
    const auto start = std::chrono::steady_clock::now();
    control->Stop();
    control.Reset();
    vf.Reset();
    graph.Reset();  // leaves the graph: the window thread is stopped and joined
    const auto took = std::chrono::steady_clock::now() - start;
    // Bounded by the exchange in progress, far below the command wait of 8 s.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    mmr::os::SetHostMixerState({});
    EXPECT_TRUE(FinishClient());
    EXPECT_EQ(Commands("DESTROY_PROXY").size(), 1u);
}

// A client that stops reading (frozen here) blocks the video streaming thread in its send;
// Stop must not wait for it longer than the link's short grace for a blocked send.
TEST_F(FaultsE2e, StopWhileASendIsBlockedOnAClientThatStoppedReadingIsBounded) {
    StartClient();
    auto graph = MakeGraph();
    mmr::host::TestSourceConfig config = mmr::host::CompressedVideoSourceConfig(
        MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 1000000);
    config.compressedBytes = 1 << 20;
    auto source = AddSource(graph.Get(), config, u"video");
    ASSERT_EQ(graph->Render(PinsOf(source.Get())[0].Get()), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(WaitForLog([](const std::vector<LogRecord>& log) {
        for (const LogRecord& r : log)
            if (r.Is("av", "VIDEO_SAMPLE"))
                return true;
        return false;
    }));
    client_->Signal(SIGSTOP);
    // Long enough for the socket buffers to fill and the send to block.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = std::chrono::steady_clock::now();
    control->Stop();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    client_->Signal(SIGCONT);
    control.Reset();
    source.Reset();
    graph.Reset();
    client_->Signal(SIGKILL);
    client_->Wait(5000);
}

}  // namespace
}  // namespace mmr::test
