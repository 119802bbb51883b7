// The demultiplexer's pins carry the splitters' media types for each codec, and the format
// reader takes them back to the codec; format blocks that lie about their lengths or sizes
// are refused with a cause.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/guid_text.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/host/media/demux_filter.h"
#include "platform/host/media/media_format.h"
#include "tests/media/media_fixture.h"

namespace {

using mmr::host::ComPtr;
using mmr::media::MediaFormat;
using mmr::media::ParseMediaFormat;
using mmr::test::ClipCase;

// Uses the demultiplexer alone, without a graph. The result of creation or, if that worked, of
// Load comes back through `hr`, so a filter that could not open its file is still returned and
// callers must check `hr` first.
ComPtr<IBaseFilter> LoadDemux(const std::string& path, HRESULT* hr) {
    ComPtr<IBaseFilter> demux;
    *hr = mmr::media::CreateDemux(nullptr, IID_IBaseFilter, demux.OutVoid());
    if (FAILED(*hr))
        return demux;
    ComPtr<IFileSourceFilter> source;
    demux->QueryInterface(IID_IFileSourceFilter, source.OutVoid());
    *hr = source->Load(mmr::test::Wide(path).c_str(), nullptr);
    return demux;
}

// GoogleTest builds a new fixture for each case, so every clip gets its own registry scope and
// directory.
class SplitterTypesTest : public ::testing::TestWithParam<ClipCase> {
protected:
    mmr::test::MediaScope media_;
};

// Checks both directions: first the types the pins announce against the table row and the clip's
// settings, then the same types parsed back into a MediaFormat.
TEST_P(SplitterTypesTest, PinsCarryTheSplitterTypesAndReadBackToTheirCodec) {
    const ClipCase& c = GetParam();
    const std::string path = media_.Make(c);
    // Make has already recorded the cause; this only stops the test before it loads an empty path.
    ASSERT_FALSE(path.empty());
    HRESULT hr = E_FAIL;
    ComPtr<IBaseFilter> demux = LoadDemux(path, &hr);
    ASSERT_EQ(hr, S_OK);
    std::vector<CMediaType> types = mmr::test::OutputTypes(demux.Get());
    // Every row of the table has one video and one audio stream, and the indexes below rely on the
    // video pin coming first.
    ASSERT_EQ(types.size(), 2u);
    const CMediaType& video = types[0];
    const CMediaType& audio = types[1];
    EXPECT_EQ(*video.Type(), MEDIATYPE_Video);
    EXPECT_EQ(*video.Subtype(), c.videoSubtype);
    EXPECT_EQ(*video.FormatType(), c.videoFormat);
    EXPECT_EQ(*audio.Type(), MEDIATYPE_Audio);
    EXPECT_EQ(*audio.FormatType(), FORMAT_WaveFormatEx);
    // Must hold before the copy below, which reads a whole WAVEFORMATEX from the block.
    ASSERT_GE(audio.FormatLength(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, audio.Format(), sizeof(wfx));
    EXPECT_EQ(wfx.wFormatTag, c.audioTag);
    EXPECT_EQ(wfx.nChannels, c.spec.channels);
    EXPECT_EQ(wfx.nSamplesPerSec, static_cast<DWORD>(c.spec.sampleRate));
    // cbSize counts only the codec bytes after the 18-byte structure, so a block with 10 of them
    // is 28 bytes long, with nothing left over.
    EXPECT_EQ(audio.FormatLength(), sizeof(WAVEFORMATEX) + wfx.cbSize);

    for (const CMediaType* mt : {&video, &audio}) {
        MediaFormat f;
        std::string error;
        ASSERT_TRUE(ParseMediaFormat(*mt->Type(), *mt->Subtype(), *mt->FormatType(),
                                     {mt->Format(), mt->FormatLength()}, &f, &error))
            << error;
        if (f.video) {
            EXPECT_EQ(f.width, c.spec.width);
            EXPECT_EQ(f.height, c.spec.height);
            // Frame durations are in units of 100 ns: at 25 frames a second, 10000000 / 25 =
            // 400000.
            EXPECT_EQ(f.frameDuration, 10000000 / c.spec.fps);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SplitterTypesTest, ::testing::ValuesIn(mmr::test::CodecClips()),
                         [](const auto& info) { return mmr::test::CaseName(info.param); });

// A VIDEOINFOHEADER block for WMV3 at 64x48 with `extra` codec bytes.
std::vector<uint8_t> VideoBlock(int32_t width, int32_t height, size_t extra) {
    // 48 bytes of VIDEOINFOHEADER come before its 40-byte BITMAPINFOHEADER, so codec data starts
    // at 88. Fields not set below stay zero.
    std::vector<uint8_t> b(88 + extra, 0);
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    // biSize counts the codec bytes as well: with 4 extra bytes it is 44.
    put(48, static_cast<uint32_t>(40 + extra));
    put(52, static_cast<uint32_t>(width));
    // The cast keeps the bit pattern of a negative height, so -48 is read back as -48 from the
    // signed field.
    put(56, static_cast<uint32_t>(height));
    put(64, MAKEFOURCC('W', 'M', 'V', '3'));
    for (size_t i = 0; i < extra; ++i)
        b[88 + i] = static_cast<uint8_t>(0x4E + i);
    return b;
}

// Builds a WAVEFORMATEX field by field at its packed offsets; the average byte rate at offset 8
// stays zero. `cbSize` is what the block announces and `extraPresent` what really follows, kept
// apart so that a test can make them disagree.
std::vector<uint8_t> WaveBlock(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align,
                               uint16_t bits, uint16_t cbSize, size_t extraPresent) {
    std::vector<uint8_t> b(18 + extraPresent, 0);
    std::memcpy(&b[0], &tag, 2);
    std::memcpy(&b[2], &channels, 2);
    std::memcpy(&b[4], &rate, 4);
    std::memcpy(&b[12], &align, 2);
    std::memcpy(&b[14], &bits, 2);
    std::memcpy(&b[16], &cbSize, 2);
    return b;
}

TEST(MediaFormatTest, ReadsCodecDataAfterTheHeaders) {
    MediaFormat f;
    std::string error;
    // The four codec bytes count up from 0x4E, which gives the 0x4E to 0x51 expected below.
    auto block = VideoBlock(64, -48, 4);
    ASSERT_TRUE(
        ParseMediaFormat(MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, block, &f, &error))
        << error;
    EXPECT_EQ(f.codec, AV_CODEC_ID_WMV3);
    EXPECT_EQ(f.height, 48);  // a top-down picture is as tall
    EXPECT_EQ(f.codecData, (std::vector<uint8_t>{0x4E, 0x4F, 0x50, 0x51}));

    auto wave = WaveBlock(WAVE_FORMAT_WMAUDIO2, 2, 44100, 2230, 16, 3, 3);
    ASSERT_TRUE(ParseMediaFormat(MEDIATYPE_Audio, MEDIASUBTYPE_PCM /* the tag decides */,
                                 FORMAT_WaveFormatEx, wave, &f, &error))
        << error;
    EXPECT_EQ(f.codec, AV_CODEC_ID_WMAV2);
    // `f` still held the four video bytes from the first parse, so a size of 3 also shows that
    // codec data is replaced, not appended to.
    EXPECT_EQ(f.codecData.size(), 3u);

    // VideoBlock writes WMV3 into biCompression here too, so getting MJPEG shows that the subtype
    // GUID picks the codec.
    ASSERT_TRUE(ParseMediaFormat(MEDIATYPE_Video, mmr::media::kMmrJpegSubtype, FORMAT_VideoInfo,
                                 VideoBlock(32, 32, 0), &f, &error));
    EXPECT_EQ(f.codec, AV_CODEC_ID_MJPEG);
}

TEST(MediaFormatTest, RefusesBlocksThatDoNotHoldWhatTheyAnnounce) {
    GUID unknown = MEDIASUBTYPE_PCM;
    unknown.Data1 = MAKEFOURCC('Z', 'Z', 'Z', 'Z');
    auto shortVideo = VideoBlock(64, 48, 0);
    // Cuts the block after the height, which ends at byte 60, so the compression field and the
    // rest of the 88 bytes are gone.
    shortVideo.resize(60);
    std::vector<uint8_t> mpeg1(96, 0);
    const uint32_t seqLen = 1000;  // more than follows
    std::memcpy(&mpeg1[92], &seqLen, 4);
    // Blocks are built to break a particular rule. For 16-bit stereo PCM the align must be 2 * 16
    // / 8 = 4, and the mismatch case says 3; the cbSize case announces 40 bytes where 3 follow.
    // The last case has a well-formed PCM block, leaving the major type as the reason to refuse
    // it.
    const struct {
        const char* what;
        GUID major, sub, format;
        std::vector<uint8_t> block;
    } cases[] = {
        {"unknown FOURCC", MEDIATYPE_Video, unknown, FORMAT_VideoInfo, VideoBlock(64, 48, 0)},
        {"header cut short", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, shortVideo},
        {"picture too wide", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo,
         VideoBlock(100000, 48, 0)},
        {"zero height", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, VideoBlock(64, 0, 0)},
        {"wrong format type", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_WaveFormatEx,
         VideoBlock(64, 48, 0)},
        {"sequence header longer than the block", MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload,
         FORMAT_MPEGVideo, mpeg1},
        {"cbSize past the end", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         WaveBlock(WAVE_FORMAT_WMAUDIO2, 2, 44100, 2230, 16, 40, 3)},
        {"no channels", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         WaveBlock(WAVE_FORMAT_PCM, 0, 44100, 0, 16, 0, 0)},
        {"PCM align that does not match", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         WaveBlock(WAVE_FORMAT_PCM, 2, 44100, 3, 16, 0, 0)},
        {"unknown tag", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         WaveBlock(0x7777, 2, 44100, 4, 16, 0, 0)},
        {"WAVEFORMATEX cut short", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         std::vector<uint8_t>(10, 1)},
        {"neither audio nor video", MEDIATYPE_Stream, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx,
         WaveBlock(WAVE_FORMAT_PCM, 2, 44100, 4, 16, 0, 0)},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so that a cause left by an earlier case cannot satisfy the check on
        // `error`.
        MediaFormat f;
        std::string error;
        EXPECT_FALSE(ParseMediaFormat(c.major, c.sub, c.format, c.block, &f, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

// The source filter RenderFile creates: the protocol's entries first, then the extension's
// source (where the media classes put the demultiplexer), else the URL reader.
TEST(SourceChoiceTest, FilesAndUnclaimedUrlsGoToTheSourceOfTheirExtension) {
    mmr::test::MediaScope media;
    // A made-up class id: the test only compares the ids that are chosen and never creates the
    // filter.
    const CLSID claimed = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    // Set for .mpg under HTTP alone, so the same extension in a local path must still go to the
    // demultiplexer.
    media.registry().SetClassesString("HTTP\\Extensions", ".mpg", MmrGuidToString(claimed));
    // The names also cover an extension in capitals, a query after the extension, Windows and
    // file: paths, and extensions that are missing or have no source, which fall to the URL
    // reader.
    const struct {
        const char16_t* name;
        CLSID expected;
    } cases[] = {
        {u"/data/clip.wmv", CLSID_MmrHostDemux},
        {u"C:\\media\\clip.AVI", CLSID_MmrHostDemux},
        {u"file:///data/clip.mkv", CLSID_MmrHostDemux},
        {u"http://host/a/clip.wmv?x=1", CLSID_MmrHostDemux},
        {u"http://host/clip.mpg", claimed},  // the protocol's own entry wins
        {u"/data/clip.mpg", CLSID_MmrHostDemux},
        {u"/data/notes.txt", CLSID_URLReader},
        {u"/data/noextension", CLSID_URLReader},
        {u"ftp://host/clip.xyz", CLSID_URLReader},
    };
    for (const auto& c : cases) {
        CLSID got{};
        ASSERT_EQ(mmr::host::ChooseSourceFilter(c.name, &got), S_OK);
        // Compared as text so that a failure prints readable GUIDs. The name is narrowed one
        // character at a time, which works because the names in the table are plain ASCII.
        EXPECT_EQ(MmrGuidToString(got), MmrGuidToString(c.expected))
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    }
}

}  // namespace
