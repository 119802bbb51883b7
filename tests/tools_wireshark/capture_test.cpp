// Real playbacks on loopback captured by tcpdump and read by tshark with the dissector:
// mmr-linkcheck against mmr-client with payloads larger than any loopback segment, and the
// renderer sending YUY2 video as JPEG frames. Every AV packet the client received is decoded
// with its type, length, times and flags, and nothing else is.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/os/registry.h"
#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/tools_wireshark/wireshark_kit.h"

namespace mmr::test {
namespace {

using wireshark::Capture;
using wireshark::Decoded;
using wireshark::DecodedPacket;

const std::string kLinkCheck = MMR_LINKCHECK_PROGRAM;
constexpr int kRunMs = 60000;

class CaptureE2e : public RendererE2e {
protected:
    void SetUp() override {
        if (wireshark::FindProgram("tshark").empty())
            GTEST_SKIP() << "tshark is not installed (apt-get install tshark)";
        RendererE2e::SetUp();
        if (HasFatalFailure())
            return;
        // The capture takes one port: one that no other connection of this machine uses,
        // so that only this test's AV connection is in it.
        av_port_ = wireshark::QuietPort();
        ASSERT_GT(av_port_, 0) << "no free port below the ephemeral range";
        using namespace mmr::os;
        RegKey key = 0;
        ASSERT_EQ(GetRegistry().CreateKey(RegRoot::LocalMachine,
                                          "SOFTWARE\\tavi\\multimedia support\\port", &key),
                  kRegOk);
        ASSERT_EQ(SetDwordValue(GetRegistry(), key, "portnumber", static_cast<DWORD>(av_port_)),
                  kRegOk);
        GetRegistry().CloseKey(key);
    }

    void TearDown() override {
        // A failed run keeps its capture for a look with Wireshark.
        if (HasFailure() && std::getenv("MMR_KEEP_CAPTURE") != nullptr) {
            std::error_code ec;
            std::filesystem::copy_file(dir_.File("av.pcap"), std::getenv("MMR_KEEP_CAPTURE"),
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        RendererE2e::TearDown();
    }

    // Starts the capture of the AV port range, before the client (which a skipped test
    // would leave waiting); skips the test where capture is not permitted.
    void StartCapture() {
        std::string why;
        bool denied = false;
        if (!capture_.Start(dir_.File("av.pcap"), av_port_, &why, &denied)) {
            if (denied)
                GTEST_SKIP() << "no capture here: " << why;
            FAIL() << why;
        }
    }

    // Ends the capture and decodes it.
    Decoded StopAndDecode() {
        std::string report;
        EXPECT_TRUE(capture_.Stop(&report)) << report;
        // The server took the registry's port (it was free a moment ago).
        const std::vector<LogRecord> connects = Commands("CONNECT_SOCKET");
        EXPECT_EQ(connects.size(), 1u);
        for (const LogRecord& c : connects)
            EXPECT_EQ(c.Int("port"), av_port_) << "the port was taken meanwhile";
        return wireshark::DecodeCapture(dir_.File("av.pcap"), av_port_, dir_.path());
    }

    // The client ended by itself once the session was gone. Its exit status is not asked
    // for: the client's own suites judge how it takes the end of the channel, and here
    // only the packets it logged matter.
    void ExpectClientEnded(const std::string& server_lines) {
        EXPECT_NE(WaitClient(), -1) << "the client did not end\n" << client_->err() << server_lines;
    }

    // Every AV packet the client logged matches the decoded one at the same place.
    void ExpectSameAsClient(const Decoded& d) {
        const std::vector<LogRecord> received = Packets();
        ASSERT_EQ(d.packets.size(), received.size());
        for (size_t i = 0; i < received.size(); ++i) {
            SCOPED_TRACE("AV packet " + std::to_string(i));
            const LogRecord& want = received[i];
            const DecodedPacket& got = d.packets[i];
            EXPECT_EQ(got.type, want.Int("type"));
            EXPECT_EQ(got.length, want.Int("length"));
            EXPECT_DOUBLE_EQ(got.start_s, static_cast<double>(want.Int("start")) / 1e7);
            EXPECT_DOUBLE_EQ(got.stop_s, static_cast<double>(want.Int("stop")) / 1e7);
            EXPECT_EQ(got.sync, want.Int("sync_point"));
            EXPECT_EQ(got.discontinuity, want.Int("discontinuity"));
        }
    }

    Capture capture_;
};

TEST_F(CaptureE2e, LinkCheckPlaybackDecodesEveryPacketAcrossSegments) {
    constexpr int kCount = 12;      // AUDIO_SAMPLE and VIDEO_SAMPLE packets, each
    constexpr int kBytes = 100000;  // more than one loopback segment carries
    StartCapture();
    if (IsSkipped() || HasFatalFailure())
        return;
    StartClient();
    mmr::client::testing::Subprocess check(
        kLinkCheck, {"--av-count", std::to_string(kCount), "--av-bytes", std::to_string(kBytes)},
        {});
    ASSERT_TRUE(check.Started());
    ASSERT_EQ(check.Wait(kRunMs), 0) << check.out() << check.err();
    ExpectClientEnded(check.out());
    Decoded d = StopAndDecode();
    ASSERT_EQ(d.error, "");

    // What the check sends: the samples interleaved, the end of a flush; its scenarios'
    // packets (the end of the flush of a stop, then of a seek, with a sample of each kind
    // from 2 s on); end of stream.
    ASSERT_EQ(d.packets.size(), 2u * kCount + 9);
    for (int i = 0; i < 2 * kCount; ++i) {
        SCOPED_TRACE("sample " + std::to_string(i));
        EXPECT_EQ(d.packets[i].type, i % 2);
        EXPECT_EQ(d.packets[i].length, kBytes);
        EXPECT_DOUBLE_EQ(d.packets[i].start_s, 0.04 * (i / 2));
    }
    const int tail[] = {2, 3, 2, 3, 2, 3, 0, 1, 4};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(d.packets[2 * kCount + i].type, tail[i]) << "packet " << 2 * kCount + i;
    EXPECT_DOUBLE_EQ(d.packets[2 * kCount + 6].start_s, 2.0);
    ExpectSameAsClient(d);
    // Each sample really was cut into segments and put together again.
    EXPECT_LT(d.largest_segment, static_cast<uint32_t>(kBytes + 36));
    EXPECT_GE(d.reassembled, static_cast<uint32_t>(2 * kCount));
    EXPECT_EQ(d.bad_headers, 0u);
    EXPECT_EQ(d.jpeg_payloads, 0u);
}

TEST_F(CaptureE2e, RendererJpegFramesShowAsImages) {
    constexpr LONG kFrames = 10;
    StartCapture();
    if (IsSkipped() || HasFatalFailure())
        return;
    StartClient();
    {
        auto graph = MakeGraph();
        auto source = AddSource(
            graph.Get(), mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 176, 144, 25.0, kFrames),
            u"video");
        ASSERT_EQ(graph->Render(mmr::host::PinsOf(source.Get())[0].Get()), S_OK);
        ASSERT_TRUE(Renderer(graph.Get())) << "the renderer was not picked by merit";
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, 30000));
        control->Stop();
    }
    ExpectClientEnded("");
    Decoded d = StopAndDecode();
    ASSERT_EQ(d.error, "");

    ExpectSameAsClient(d);
    uint32_t video = 0;
    for (const DecodedPacket& p : d.packets)
        video += p.type == 1 ? 1 : 0;
    EXPECT_EQ(video, static_cast<uint32_t>(kFrames));
    // Every frame is a JPEG image that Wireshark's own JFIF dissector reads.
    EXPECT_EQ(d.jpeg_payloads, video);
    EXPECT_EQ(d.jfif_images, video);
    EXPECT_EQ(d.bad_jpegs, 0u);
    EXPECT_EQ(d.packets.back().type, 4);
}

}  // namespace
}  // namespace mmr::test
