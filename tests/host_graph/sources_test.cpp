// The stand-in sources: test sources' formats, time stamps, sync points and seeks; the URL
// reader's paths and the bytes it delivers.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/host/graph/test_sources.h"
#include "platform/host/graph/url_reader.h"
#include "tests/host_graph/graph_fixture.h"

namespace {

using mmr::host::ComPtr;
using mmr::host::TestSourceConfig;
using mmr::test::FirstPin;

// Plays `source` into a sink without a clock and waits for its end of stream.
class SourceRun {
public:
    // Builds the whole graph up front, so a test has only to check connected() before it plays or
    // seeks. The source is added by pointer and stays the caller's; sinkFilter_ holds the
    // reference to the sink, while sink_ is a bare pointer to the same object that MakeSink fills
    // in.
    explicit SourceRun(IBaseFilter* source) {
        graph_ = mmr::test::MakeGraph();
        graph_->QueryInterface(IID_IMediaFilter, filter_.OutVoid());
        graph_->QueryInterface(IID_IMediaControl, control_.OutVoid());
        source->QueryInterface(IID_IMediaSeeking, seeking_.OutVoid());
        // With no clock in the graph, samples are not held back until their time stamps are due,
        // so streams that last seconds on paper play as fast as they can be delivered.
        filter_->SetSyncSource(nullptr);
        sinkFilter_ = mmr::test::MakeSink(GUID_NULL, &sink_);
        graph_->AddFilter(source, u"source");
        graph_->AddFilter(sinkFilter_.Get(), u"sink");
        ComPtr<IPin> out = FirstPin(source, PINDIR_OUTPUT);
        // A direct connection puts no other filter between source and sink, and the null media
        // type leaves the two pins to agree on one. The samples the sink records are therefore the
        // source's own. The result is kept for connected(), since a constructor cannot return it.
        connected_ = graph_->ConnectDirect(out.Get(), sink_->Pin(), nullptr);
    }
    // Stops streaming in the destructor's body, that is, before the members release the graph and
    // the sink.
    ~SourceRun() { control_->Stop(); }
    HRESULT connected() const { return connected_; }
    // True only if the graph ran through to its end. The wait gives up after 5000 ms, and it can
    // also return S_OK for an abort on an error, so the event code has to be EC_COMPLETE as well.
    // It works on a paused graph too, which the seek test relies on.
    bool PlayToEnd() {
        if (FAILED(control_->Run()))
            return false;
        ComPtr<IMediaEventEx> events;
        graph_->QueryInterface(IID_IMediaEventEx, events.OutVoid());
        LONG code = 0;
        return events->WaitForCompletion(5000, &code) == S_OK && code == EC_COMPLETE;
    }
    mmr::test::SinkFilter* sink() { return sink_; }
    IMediaControl* control() { return control_.Get(); }
    IMediaSeeking* seeking() { return seeking_.Get(); }

private:
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaFilter> filter_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaSeeking> seeking_;
    ComPtr<IBaseFilter> sinkFilter_;
    mmr::test::SinkFilter* sink_ = nullptr;
    // Reads as a failure until ConnectDirect has given its answer.
    HRESULT connected_ = E_FAIL;
};

// GoogleTest builds a new fixture for each test, so each one gets its own registry scope. The URL
// reader test also writes its clip into that scope's directory.
class SourcesTest : public ::testing::Test {
protected:
    mmr::test::RegistryScope registry_;
};

TEST_F(SourcesTest, CompressedVideoFormatBlocks) {
    const std::vector<BYTE> seq = {0x00, 0x00, 0x01, 0xB3, 0x14, 0x00, 0xF0, 0x13};
    // The two MPEG structures end in a sequence header of variable length, so their expected size
    // is the offset of that member plus the 8 bytes of seq. The plain sizeof would count the
    // placeholder array and any padding.
    const struct {
        GUID format;
        size_t size;
    } cases[] = {
        {FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER)},
        {FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2)},
        {FORMAT_MPEGVideo, offsetof(MPEG1VIDEOINFO, bSequenceHeader) + seq.size()},
        {FORMAT_MPEG2_VIDEO, offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq.size()},
    };
    for (const auto& c : cases) {
        TestSourceConfig config =
            mmr::host::CompressedVideoSourceConfig(MEDIASUBTYPE_WMV3, c.format, 320, -240, 25.0, 4);
        config.sequenceHeader = seq;
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(mmr::host::TestSourceMediaType(config, &mt), S_OK);
        EXPECT_EQ(mt.formattype, c.format);
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_WMV3);
        EXPECT_EQ(mt.cbFormat, c.size);
        EXPECT_TRUE(mt.bTemporalCompression);
        // MPEG1VIDEOINFO begins with a VIDEOINFOHEADER and MPEG2VIDEOINFO with a VIDEOINFOHEADER2,
        // so two casts reach the bitmap header in all four formats.
        const BITMAPINFOHEADER* bmi =
            c.format == FORMAT_VideoInfo || c.format == FORMAT_MPEGVideo
                ? &reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader
                : &reinterpret_cast<VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
        EXPECT_EQ(bmi->biHeight, -240) << "the sign of biHeight is kept";
        // A subtype made from a FOURCC carries the code in Data1, the same value biCompression has
        // to hold.
        EXPECT_EQ(bmi->biCompression, MEDIASUBTYPE_WMV3.Data1);
        if (c.format == FORMAT_MPEGVideo) {
            EXPECT_EQ(0, memcmp(reinterpret_cast<MPEG1VIDEOINFO*>(mt.pbFormat)->bSequenceHeader,
                                seq.data(), seq.size()));
        }
        // The format block belongs to the caller once TestSourceMediaType has succeeded, so it is
        // freed on each pass before mt goes out of scope.
        FreeMediaType(mt);
    }
}

TEST_F(SourcesTest, RefusesConfigurationsThatMakeNoStream) {
    // Starts from a 16x16 YUY2 configuration and applies the one change under test, so that a
    // refusal can be put down to that change.
    auto video = [](auto change) {
        TestSourceConfig c = mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 16, 16, 25, 2);
        change(c);
        return c;
    };
    const TestSourceConfig bad[] = {
        video([](TestSourceConfig& c) { c.width = 0; }),
        video([](TestSourceConfig& c) { c.width = 15; }),  // YUY2 needs pairs
        video([](TestSourceConfig& c) { c.height = 0; }),
        video([](TestSourceConfig& c) { c.width = 1 << 20; }),
        video([](TestSourceConfig& c) { c.sampleDuration = 0; }),
        video([](TestSourceConfig& c) { c.subtype = MEDIASUBTYPE_RGB565; }),
        video([](TestSourceConfig& c) {
            c.kind = TestSourceConfig::Kind::CompressedVideo;
            c.formatType = FORMAT_WaveFormatEx;
        }),
        [] {
            // Twelve bits per sample is the odd value here; the same call with 16 bits is the
            // starting point of the next case.
            TestSourceConfig c = mmr::host::PcmAudioSourceConfig(2, 44100, 12, 200000, 2);
            return c;
        }(),
        [] {
            TestSourceConfig c = mmr::host::PcmAudioSourceConfig(2, 44100, 16, 200000, 2);
            c.waveFormatTag = WAVE_FORMAT_WMAUDIO2;  // without byte rate and block size
            return c;
        }(),
    };
    for (const TestSourceConfig& c : bad) {
        // Declared inside the loop so that each configuration starts with an empty pointer, which
        // has to be still empty after the refusal.
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(mmr::host::CreateTestSource(c, f.Out()), E_INVALIDARG);
        EXPECT_FALSE(f);
    }
}

TEST_F(SourcesTest, CompressedSamplesCarryTimesAndKeyFrames) {
    TestSourceConfig config = mmr::host::CompressedVideoSourceConfig(
        MEDIASUBTYPE_H264, FORMAT_VideoInfo2, 64, 64, 25.0, 7);
    // With a key frame every 3 frames, frames 0, 3 and 6 of the 7 are sync points.
    config.keyFrameInterval = 3;
    config.compressedBytes = 100;
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(config, source.Out()), S_OK);
    SourceRun run(source.Get());
    ASSERT_EQ(run.connected(), S_OK);
    ASSERT_TRUE(run.PlayToEnd());
    std::vector<mmr::test::SeenSample> seen = run.sink()->Samples();
    ASSERT_EQ(seen.size(), 7u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].timed);
        // At 25 frames per second a frame lasts 40 ms, or 400000 units of 100 ns. Each stop equals
        // the next start, so there are no gaps: frame 6 runs from 2400000 to 2800000.
        EXPECT_EQ(seen[i].start, static_cast<REFERENCE_TIME>(i) * 400000);
        EXPECT_EQ(seen[i].stop, static_cast<REFERENCE_TIME>(i + 1) * 400000);
        EXPECT_EQ(seen[i].sync, i % 3 == 0) << i;
        // Only the start of the stream is a break; key frames further on must not be marked as
        // one.
        EXPECT_EQ(seen[i].discontinuity, i == 0) << i;
        EXPECT_EQ(seen[i].length, 100);
    }
    EXPECT_EQ(run.sink()->EndOfStreams(), 1);
}

TEST_F(SourcesTest, PcmBuffersHoldTheirDurationOfSound) {
    ComPtr<IBaseFilter> source;
    // The duration is in units of 100 ns, so 100000 is 10 ms and the fifth buffer starts at
    // 400000.
    ASSERT_EQ(mmr::host::CreateTestSource(mmr::host::PcmAudioSourceConfig(2, 48000, 16, 100000, 5),
                                          source.Out()),
              S_OK);
    SourceRun run(source.Get());
    ASSERT_EQ(run.connected(), S_OK);
    ASSERT_TRUE(run.PlayToEnd());
    std::vector<mmr::test::SeenSample> seen = run.sink()->Samples();
    ASSERT_EQ(seen.size(), 5u);
    // One frame of 16-bit stereo is 4 bytes, so a second takes 192000 bytes and a hundredth of it
    // 1920.
    EXPECT_EQ(seen[0].length, 48000 * 4 / 100) << "10 ms of 16-bit stereo at 48 kHz";
    EXPECT_TRUE(seen[4].sync);
    EXPECT_EQ(seen[4].start, 400000);
}

TEST_F(SourcesTest, CompressedAudioKeepsItsTagAndExtraBytes) {
    // A PCM configuration turned into a compressed one by changing the tag. The byte rate and
    // block size must then be given by hand: without them the same tag is refused, as
    // RefusesConfigurationsThatMakeNoStream shows.
    TestSourceConfig c = mmr::host::PcmAudioSourceConfig(2, 44100, 16, 2000000, 3);
    c.waveFormatTag = WAVE_FORMAT_WMAUDIO2;
    c.avgBytesPerSec = 16000;
    c.blockAlign = 743;
    c.waveExtra = {0x00, 0x88, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00};
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(mmr::host::TestSourceMediaType(c, &mt), S_OK);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_WMAUDIO2);
    ASSERT_EQ(mt.cbFormat, sizeof(WAVEFORMATEX) + c.waveExtra.size());
    WAVEFORMATEX wfx{};
    memcpy(&wfx, mt.pbFormat, sizeof(wfx));
    EXPECT_EQ(wfx.wFormatTag, WAVE_FORMAT_WMAUDIO2);
    // cbSize counts only the bytes that follow the structure, 10 here, while cbFormat counts the
    // structure as well.
    EXPECT_EQ(wfx.cbSize, c.waveExtra.size());
    EXPECT_EQ(wfx.nBlockAlign, 743);
    EXPECT_EQ(0, memcmp(mt.pbFormat + sizeof(wfx), c.waveExtra.data(), c.waveExtra.size()));
    FreeMediaType(mt);

    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(c, source.Out()), S_OK);
    SourceRun run(source.Get());
    ASSERT_EQ(run.connected(), S_OK);
    ASSERT_TRUE(run.PlayToEnd());
    std::vector<mmr::test::SeenSample> seen = run.sink()->Samples();
    ASSERT_EQ(seen.size(), 3u);
    // 0.2 s at 16000 bytes/s would be 3200 bytes; 3200 / 743 gives 4 whole blocks, and 4 * 743 =
    // 2972. The remainder is dropped because a block cannot be split.
    EXPECT_EQ(seen[0].length, 2972) << "0.2 s at 16000 bytes/s, in whole blocks of 743";
}

TEST_F(SourcesTest, SeekFlushesAndRestartsWithADiscontinuity) {
    // The sink holds the first sample while paused, so the seek (on the source's own
    // IMediaSeeking) lands mid-stream; then the graph runs to the end.
    TestSourceConfig config = mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 16, 16, 10.0, 50);
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(config, source.Out()), S_OK);
    SourceRun run(source.Get());
    ASSERT_EQ(run.connected(), S_OK);
    // Must come before Pause, which starts the stream; set later, samples could get past the sink
    // before the seek.
    run.sink()->HoldWhilePaused();
    // Pause may succeed with S_FALSE while the change of state is still under way, so any success
    // code is accepted.
    ASSERT_TRUE(SUCCEEDED(run.control()->Pause()));
    // Waiting for a first sample makes sure the source is already delivering when the seek
    // arrives, so that there is something to flush.
    ASSERT_TRUE(run.sink()->WaitForSamples(1, 5000));
    // At 10 frames per second a frame lasts 1000000 units of 100 ns, so this is 4.5 s into a
    // stream of 5 s. The stop position is left as it is.
    LONGLONG to = 45 * 1000000LL;  // frame 45 of 50
    ASSERT_EQ(run.seeking()->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                          AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_TRUE(run.PlayToEnd());
    std::vector<mmr::test::SeenSample> seen = run.sink()->Samples();
    ASSERT_GE(run.sink()->Flushes(), 1);
    // The last five samples are frames 45..49, stamped from 0 with a discontinuity first.
    ASSERT_GE(seen.size(), 5u);
    // Counted from the end, because the sink's list can also hold samples that came before the
    // flush. Frame 49 is the fourth after the seek target and so is stamped 4 * 1000000.
    const size_t first = seen.size() - 5;
    EXPECT_TRUE(seen[first].discontinuity);
    EXPECT_EQ(seen[first].start, 0);
    EXPECT_EQ(seen.back().start, 4 * 1000000LL);
    for (size_t i = first + 1; i < seen.size(); ++i)
        EXPECT_FALSE(seen[i].discontinuity);
}

TEST(UrlReaderPaths, LocalPathOfUrls) {
    // The scheme is matched without regard to case, and a host is accepted if it is empty or
    // localhost. Escapes must be two hex digits, so "%zz" and the cut-off "%4" fail. "%00" is
    // refused although well formed, as a zero byte would end the path early for any C function.
    const struct {
        const char* url;
        HRESULT hr;
        const char* path;
    } cases[] = {
        {"/tmp/a b.mpg", S_OK, "/tmp/a b.mpg"},
        {"file:///tmp/a%20b.mpg", S_OK, "/tmp/a b.mpg"},
        {"FILE://localhost/tmp/x", S_OK, "/tmp/x"},
        {"file://otherhost/tmp/x", E_INVALIDARG, ""},
        {"file:///tmp/%zz", E_INVALIDARG, ""},
        {"file:///tmp/a%00b", E_INVALIDARG, ""},
        {"file:///tmp/a%4", E_INVALIDARG, ""},
        {"http://server/a.mpg", HRESULT_FROM_WIN32(50), ""},
        {"", E_INVALIDARG, ""},
    };
    for (const auto& c : cases) {
        std::string path;
        EXPECT_EQ(mmr::host::LocalPathOf(c.url, &path), c.hr) << c.url;
        // The output is compared only on success; the failing cases check nothing but the code.
        if (c.hr == S_OK) {
            EXPECT_EQ(path, c.path) << c.url;
        }
    }
}

TEST_F(SourcesTest, UrlReaderDeliversTheFilesBytes) {
    std::vector<BYTE> content(200000);
    // i * 7 alone repeats every 256 bytes, so swapped or repeated blocks could go unnoticed. The
    // second term rises by one every 512 bytes: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<BYTE>(i * 7 + (i >> 9));
    const std::string path = registry_.dir() + "/clip.mpg";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));

    ComPtr<IBaseFilter> reader;
    ASSERT_EQ(CoCreateInstance(CLSID_URLReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reader.OutVoid()),
              S_OK);
    ComPtr<IFileSourceFilter> file;
    ASSERT_EQ(reader->QueryInterface(IID_IFileSourceFilter, file.OutVoid()), S_OK);
    MmrWString url;
    MmrUtf8ToWide("file://" + path, &url);
    // The failing loads come first on purpose: after a successful one a further Load gives
    // E_UNEXPECTED. They also show that a failed load leaves the reader free to load another file.
    EXPECT_EQ(file->Load((url + u".missing").c_str(), nullptr), HRESULT_FROM_WIN32(2));
    MmrWString dir;
    MmrUtf8ToWide(registry_.dir(), &dir);
    EXPECT_EQ(file->Load(dir.c_str(), nullptr), E_INVALIDARG) << "a directory";
    ASSERT_EQ(file->Load(url.c_str(), nullptr), S_OK);
    EXPECT_EQ(file->Load(url.c_str(), nullptr), E_UNEXPECTED) << "loaded once";
    LPOLESTR name = nullptr;
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(file->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(MmrWString(name), url);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MPEG1System);
    // GetCurFile hands over both the name and the format block, so the caller frees them.
    CoTaskMemFree(name);
    FreeMediaType(mt);

    SourceRun run(reader.Get());
    ASSERT_EQ(run.connected(), S_OK);
    ASSERT_TRUE(run.PlayToEnd());
    // Compares the length, the order and the value of all 200000 bytes at once.
    EXPECT_EQ(run.sink()->Bytes(), content);
}

}  // namespace
