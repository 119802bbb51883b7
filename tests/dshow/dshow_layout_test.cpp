// The host declarations keep the platform's fixed layouts and published GUID values.
#include "platform/dshow/dshow.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "platform/com/guid_text.h"

namespace {

// Layouts that are the same in the 32-bit platform build and on the host.
static_assert(sizeof(BITMAPINFOHEADER) == 40);
// The fields add up to 18 bytes, but with 4-byte alignment the compiler would pad to 20, so the
// declaration has to stay packed.
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nAvgBytesPerSec) == 8);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);
// Two 16-byte RECTs and two 4-byte rates put AvgTimePerFrame at 40; its 8 bytes put bmiHeader at
// 48, and the 40 bytes of that give 88.
static_assert(sizeof(VIDEOINFOHEADER) == 88);
static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == 40);
static_assert(offsetof(VIDEOINFOHEADER, bmiHeader) == 48);
// Four more DWORDs follow the frame time, so dwControlFlags is at 48 + 16 = 64; with one reserved
// DWORD after it, bmiHeader starts at 72 and ends at 112.
static_assert(sizeof(VIDEOINFOHEADER2) == 112);
static_assert(offsetof(VIDEOINFOHEADER2, dwControlFlags) == 64);
static_assert(offsetof(VIDEOINFOHEADER2, bmiHeader) == 72);
static_assert(offsetof(VIDEOINFO, bmiColors) == 88);
static_assert(offsetof(MPEG1VIDEOINFO, bSequenceHeader) == 96);
// The 112-byte header is followed by five DWORDs: 112 + 20 = 132.
static_assert(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) == 132);
static_assert(sizeof(GUID) == 16 && sizeof(RECT) == 16);
// These need explicit types on the host, where long may be 8 bytes and wchar_t 4.
static_assert(sizeof(REFERENCE_TIME) == 8 && sizeof(LONG) == 4 && sizeof(WCHAR) == 2);
// Equals the offset of bmiHeader in VIDEOINFOHEADER checked above.
static_assert(SIZE_PREHEADER == 48);

TEST(DshowGuids, PublishedValuesMatchTheirText) {
    struct Case {
        const GUID* guid;
        const char* text;
    };
    const Case cases[] = {
        {&IID_IUnknown, "00000000-0000-0000-c000-000000000046"},
        {&IID_IBaseFilter, "56a86895-0ad4-11ce-b03a-0020af0ba770"},
        {&IID_IMediaSeeking, "36b73880-c2c8-11cf-8b46-00805f6cef60"},
        {&CLSID_VideoRendererDefault, "6bc1cffa-8fc1-4261-ac22-cfb4cc38db50"},
        {&CLSID_URLReader, "e436ebb6-524f-11ce-9f53-0020af0ba770"},
        {&CLSID_Colour, "1643e180-90f5-11ce-97d5-00aa0055595a"},
        {&MEDIATYPE_Video, "73646976-0000-0010-8000-00aa00389b71"},
        {&MEDIASUBTYPE_YUY2, "32595559-0000-0010-8000-00aa00389b71"},
        {&MEDIASUBTYPE_WMV3, "33564d57-0000-0010-8000-00aa00389b71"},
        {&FORMAT_VideoInfo2, "f72a76a0-eb0a-11d0-ace4-0000c0cc16ba"},
        {&TIME_FORMAT_MEDIA_TIME, "7b785574-8c82-11cf-bc0c-00aa00ac74f6"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MmrGuidToString(*c.guid), c.text);
    EXPECT_EQ(MEDIASUBTYPE_NULL, GUID_NULL);
    EXPECT_EQ(TIME_FORMAT_NONE, GUID_NULL);
}

// A value typed twice would make two names compare equal: every listed GUID is distinct,
// apart from the one deliberate alias.
TEST(DshowGuids, ListedValuesAreDistinct) {
    struct Entry {
        const char* name;
        const GUID* guid;
    };
    std::vector<Entry> entries;
// Each entry of the included list expands to one push_back with the GUID's name as text and its
// address; the variadic part swallows the value.
#define MMR_GUID(name, ...) entries.push_back({#name, &name});
#include "platform/dshow/guids.inc"
#undef MMR_GUID
    // Guards against an empty or cut list, with which the loops below would pass without comparing
    // anything.
    ASSERT_GT(entries.size(), 60u);
    // The loop skips the alias, so its equality is checked here.
    EXPECT_EQ(WMMEDIASUBTYPE_WMV1, MEDIASUBTYPE_WMV1);
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
            // Compares addresses, not values, and only on the later side of a pair, so the alias
            // must be listed after MEDIASUBTYPE_WMV1. Nothing is lost by skipping: the alias
            // equals that entry, which is itself compared with the others.
            if (entries[j].guid == &WMMEDIASUBTYPE_WMV1)
                continue;
            EXPECT_NE(*entries[i].guid, *entries[j].guid)
                << entries[i].name << " and " << entries[j].name;
        }
    }
}

}  // namespace
