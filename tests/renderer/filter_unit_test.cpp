// The filter on its own, without a graph or a client: where it may be created, which video
// types it takes and what it reads from them, its output types and buffers, its pins and
// interfaces.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/baseclasses/streams.h"
#include "platform/os/module_info.h"
#include "renderer/mmrfilter.h"
#include "tests/support/fake_display.h"

namespace {

// Makes the filter through its class factory function and holds one reference for the lifetime of
// the struct, so a test can use the plain pointers without counting references itself.
struct Filter {
    Filter() {
        HRESULT hr = S_OK;
        object = CTaviMMRFilter::CreateInstance(nullptr, &hr);
        EXPECT_EQ(hr, S_OK);
        // A CUnknown starts with a count of zero, so this takes the first reference; the Release
        // in the destructor gives it back and so deletes the filter if nobody else holds one.
        object->NonDelegatingUnknown()->AddRef();
        filter = static_cast<CTaviMMRFilter*>(object);
    }
    ~Filter() { object->NonDelegatingUnknown()->Release(); }
    CUnknown* object = nullptr;
    CTaviMMRFilter* filter = nullptr;
};

// Builds a type whose format block is a zeroed header with only the bitmap's size fields filled
// in. The height keeps its sign, so a negative one describes a top-down picture. A format that is
// not one of the two version 2 kinds gets a plain VIDEOINFOHEADER, even a wave format, which lets
// a test pair a video subtype with a format that does not fit it.
CMediaType VideoType(const GUID& major, const GUID& subtype, const GUID& format, LONG width,
                     LONG height) {
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&format);
    // The MPEG-2 format block begins with a VIDEOINFOHEADER2, so both share that layout. The
    // bitmap header sits at a different offset in the two versions, hence the separate casts
    // below.
    const bool v2 =
        IsEqualGUID(format, FORMAT_VideoInfo2) || IsEqualGUID(format, FORMAT_MPEG2_VIDEO);
    const ULONG size = v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER);
    BYTE* block = mt.AllocFormatBuffer(size);
    std::memset(block, 0, size);
    BITMAPINFOHEADER* bmi = v2 ? &reinterpret_cast<VIDEOINFOHEADER2*>(block)->bmiHeader
                               : &reinterpret_cast<VIDEOINFOHEADER*>(block)->bmiHeader;
    bmi->biSize = sizeof(BITMAPINFOHEADER);
    bmi->biWidth = width;
    bmi->biHeight = height;
    return mt;
}

// The process's program is `program`; the rest as the platform says.
class FakeModule : public mmr::os::ModuleInfo {
public:
    explicit FakeModule(std::string program) : m_program(std::move(program)) {}
    bool ModuleFileName(std::string* out) override {
        return mmr::os::GetModuleInfo().ModuleFileName(out);
    }
    // Unlike the module's file name, this is a constant, so it does not depend on the binary the
    // test is linked into.
    bool ModuleProductVersion(mmr::os::ProductVersion* out) override {
        out->ms = 0x00010000;
        out->ls = 0;
        return true;
    }
    bool ProcessImageName(std::string* out) override {
        *out = m_program;
        return true;
    }

private:
    const std::string m_program;
};

// The program is matched by its last path component, whatever its case and for either kind of
// slash: iexplore.exe in a folder named Internet Explorer is still allowed. A display of 8 bits is
// refused, while one that cannot be read counts as 32 bits.
TEST(RendererFilter, CreationIsRefusedInExplorerAndOnPaletteDesktops) {
    struct Case {
        const char* program;
        int bits;  // -1: the display mode cannot be read
        bool created;
        LONG keyBits;
    } cases[] = {
        {"C:\\WINDOWS\\EXPLORER.EXE", 32, false, 0},
        {"/usr/lib/wine/explorer.exe", 32, false, 0},
        {"Explorer.Exe", 32, false, 0},
        {"C:\\Program Files\\Internet Explorer\\iexplore.exe", 32, true, 32},
        {"wmplayer.exe", 8, false, 0},
        {"wmplayer.exe", 16, true, 16},
        {"wmplayer.exe", 15, true, 15},
        {"wmplayer.exe", 24, true, 24},
        {"wmplayer.exe", -1, true, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " at " + std::to_string(c.bits) + " bits");
        mmr::test::FakeDisplay display(c.bits);
        FakeModule module(c.program);
        mmr::os::DisplayMode* oldDisplay = mmr::os::SetDisplayMode(&display);
        mmr::os::ModuleInfo* oldModule = mmr::os::SetModuleInfo(&module);
        HRESULT hr = S_OK;
        CUnknown* object = CTaviMMRFilter::CreateInstance(nullptr, &hr);
        // The fakes are locals of this round, so the old objects go back before the first ASSERT,
        // which could leave the function and keep the globals pointing at dead objects.
        mmr::os::SetDisplayMode(oldDisplay);
        mmr::os::SetModuleInfo(oldModule);
        EXPECT_EQ(object != nullptr && SUCCEEDED(hr), c.created) << std::hex << hr;
        if (!c.created) {
            // The caller sees the same code for both reasons of refusal, the program and the
            // display.
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(object, nullptr);
            continue;
        }
        ASSERT_NE(object, nullptr);
        object->NonDelegatingUnknown()->AddRef();
        // The fake display is already gone here, so the depth must have been taken when the filter
        // was created.
        EXPECT_EQ(static_cast<CTaviMMRFilter*>(object)->ColorKeyBits(), c.keyBits);
        object->NonDelegatingUnknown()->Release();
    }
}

// A wrong major type gives E_INVALIDARG even when the subtype is a video one; a wrong subtype or
// format under the video major type gives VFW_E_TYPE_NOT_ACCEPTED. The compressed column is
// compared only in rows that are accepted.
TEST(RendererFilter, CheckInputTypeTakesVideoOfTheForwardedSubtypesAndYuy2Only) {
    struct Case {
        const char* what;
        GUID major, subtype, format;
        HRESULT result;
        bool compressed;
    } cases[] = {
        {"WMV3 in VideoInfo", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, S_OK, true},
        {"MPEG-2 in MPEG2_VIDEO", MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2_VIDEO,
         S_OK, true},
        {"WMV3 with a wave format", MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_WaveFormatEx,
         VFW_E_TYPE_NOT_ACCEPTED, true},
        {"YUY2 in VideoInfo2", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, S_OK, false},
        {"YUY2 in MPEGVideo", MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_MPEGVideo,
         VFW_E_TYPE_NOT_ACCEPTED, false},
        {"RGB24", MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, VFW_E_TYPE_NOT_ACCEPTED,
         false},
        {"audio", MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, E_INVALIDARG, false},
        {"audio with a video subtype", MEDIATYPE_Audio, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo,
         E_INVALIDARG, true},
    };
    // One filter serves all rows, so its state carries over. When the YUY2 row comes, WMV3 and
    // MPEG-2 have left the compressed flag true: CheckInputType must keep it so, and only
    // SetMediaType turns it false.
    Filter f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMediaType mt = VideoType(c.major, c.subtype, c.format, 320, 240);
        // A deep copy, format block included, so a change inside the block would show in the
        // comparison as well.
        const CMediaType before(mt);
        const bool wasCompressed = f.filter->CompressedVideo();
        EXPECT_EQ(f.filter->CheckInputType(&mt), c.result);
        EXPECT_TRUE(mt == before) << "the type was changed";
        // The question changes nothing; a connection with the type does.
        EXPECT_EQ(f.filter->CompressedVideo(), wasCompressed);
        if (c.result == S_OK) {
            EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &mt), S_OK);
            EXPECT_EQ(f.filter->CompressedVideo(), c.compressed);
        }
    }
}

TEST(RendererFilter, AFormatBlockShorterThanItsHeaderIsNotRead) {
    Filter f;
    CMediaType mt = VideoType(MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 640, 480);
    EXPECT_EQ(f.filter->CheckInputType(&mt), S_OK);
    EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &mt), S_OK);
    // In a VIDEOINFOHEADER2 the bitmap header starts 72 bytes in, so the 20 bytes left below
    // cannot hold a width. The type is still accepted, and the filter keeps the size it had.
    CMediaType shortType = VideoType(MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo2, 1, 1);
    shortType.ReallocFormatBuffer(20);  // claims VideoInfo2, holds 20 bytes
    EXPECT_EQ(f.filter->CheckInputType(&shortType), S_OK);
    EXPECT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &shortType), S_OK);
    CMediaType out;
    ASSERT_EQ(f.filter->GetMediaType(0, &out), S_OK);
    // The output type shows which size the filter holds: 640 from the first type, not the 1 the
    // short one was built with.
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(out.Format())->bmiHeader.biWidth, 640);
}

TEST(RendererFilter, OutputTypesAreTheFourRgbFormatsOfTheVideoSize) {
    Filter f;
    CMediaType in = VideoType(MEDIATYPE_Video, MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, -240);
    ASSERT_EQ(f.filter->CheckInputType(&in), S_OK);
    ASSERT_EQ(f.filter->SetMediaType(PINDIR_INPUT, &in), S_OK);
    struct Case {
        int position;
        GUID subtype;
        WORD bits;
        DWORD compression, red, green, blue;
    } cases[] = {
        {0, MEDIASUBTYPE_RGB32, 32, BI_RGB, 0, 0, 0},
        {1, MEDIASUBTYPE_RGB24, 24, BI_RGB, 0, 0, 0},
        {2, MEDIASUBTYPE_RGB565, 16, BI_BITFIELDS, 0xF800, 0x07E0, 0x001F},
        {3, MEDIASUBTYPE_RGB555, 16, BI_BITFIELDS, 0x7C00, 0x03E0, 0x001F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        CMediaType mt;
        ASSERT_EQ(f.filter->GetMediaType(c.position, &mt), S_OK);
        EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), c.subtype));
        EXPECT_TRUE(IsEqualGUID(*mt.FormatType(), FORMAT_VideoInfo));
        // The block is a full VIDEOINFO for all four types, with room for the colour masks even
        // where BI_RGB leaves them unused.
        ASSERT_EQ(mt.FormatLength(), sizeof(VIDEOINFO));
        const auto* vi = reinterpret_cast<const VIDEOINFO*>(mt.Format());
        EXPECT_EQ(vi->bmiHeader.biWidth, 320);
        EXPECT_EQ(vi->bmiHeader.biHeight, 240);  // bottom-up whatever the input was
        EXPECT_EQ(vi->bmiHeader.biBitCount, c.bits);
        EXPECT_EQ(vi->bmiHeader.biCompression, c.compression);
        // For 24 bits this is 320 * 240 * 3 = 230400 bytes. A row of 960 bytes is already a
        // multiple of four, so no padding enters the sum.
        EXPECT_EQ(vi->bmiHeader.biSizeImage, 320u * 240u * c.bits / 8);
        EXPECT_EQ(mt.GetSampleSize(), vi->bmiHeader.biSizeImage);
        EXPECT_FALSE(mt.IsTemporalCompressed());
        // Both 16-bit types report the same bit count; the masks tell them apart, with six bits of
        // green in 565 and five in 555.
        if (c.compression == BI_BITFIELDS) {
            EXPECT_EQ(vi->dwBitMasks[0], c.red);
            EXPECT_EQ(vi->dwBitMasks[1], c.green);
            EXPECT_EQ(vi->dwBitMasks[2], c.blue);
        }
    }
    CMediaType mt;
    // This is a success code, so a caller listing the types must compare with S_OK to stop; a
    // FAILED check would run on.
    EXPECT_EQ(f.filter->GetMediaType(4, &mt), VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(f.filter->GetMediaType(-1, &mt), E_INVALIDARG);
    EXPECT_EQ(f.filter->GetMediaType(0, nullptr), E_POINTER);
}

TEST(RendererFilter, PinsComeInTheirOrderAndTheOutputOnlyWithAConnectedVideoInput) {
    Filter f;
    EXPECT_EQ(f.filter->GetPinCount(), 2);
    const char16_t* names[] = {u"Audio input pin", u"Video input pin"};
    for (int i = 0; i < 2; ++i) {
        // GetPin hands out a pointer without adding a reference, so there is nothing to release
        // here.
        CBasePin* pin = f.filter->GetPin(i);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(std::u16string(pin->Name()), names[i]);
    }
    // Nothing is connected, so the output pin's index gives null just like an index past the end.
    EXPECT_EQ(f.filter->GetPin(2), nullptr);
    EXPECT_EQ(f.filter->GetPin(3), nullptr);
    LPWSTR id = nullptr;
    // The identifier differs from the pin's name checked above. QueryId allocates the string and
    // the caller frees it.
    ASSERT_EQ(f.filter->GetPin(1)->QueryId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), u"In");
    CoTaskMemFree(id);
}

TEST(RendererFilter, AnswersItsClockAndVolumeAndSeekingOnlyThroughAConnectedAudioInput) {
    Filter f;
    // The filter's own unknown is asked, so the answer comes from the filter and not from an outer
    // object.
    IUnknown* self = f.object->NonDelegatingUnknown();
    struct Case {
        const IID* iid;
        bool offered;
    } cases[] = {{&IID_IBaseFilter, true},
                 {&IID_IReferenceClock, true},
                 {&IID_IBasicAudio, true},
                 {&IID_IMediaSeeking, false},
                 {&IID_IMediaPosition, false}};
    f.filter->GetPin(0);  // the pins exist, the audio input is not connected
    for (const Case& c : cases) {
        void* p = nullptr;
        EXPECT_EQ(self->QueryInterface(*c.iid, &p) == S_OK, c.offered);
        // A successful query adds a reference, which has to be given back or the filter would
        // outlive the fixture.
        if (p != nullptr)
            static_cast<IUnknown*>(p)->Release();
    }
    EXPECT_EQ(self->QueryInterface(IID_IBaseFilter, nullptr), E_POINTER);
}

}  // namespace
