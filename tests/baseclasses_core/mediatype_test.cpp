// Media types: deep copies that own their format block, partial matching, and the bitmap
// helpers that derive sizes and subtypes from a header.
#include <cstring>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

TEST(MediaType, CopiesOwnTheirFormatBlock) {
    CMediaType original = VideoType(TypeA(), 320, 240);
    CMediaType copy(original);
    // Separate blocks are a condition for the rest: with a shared one, the write below would
    // change both types and each would free the same memory.
    ASSERT_NE(copy.Format(), original.Format());
    EXPECT_TRUE(copy == original);

    // Changing the copy's block leaves the original alone, and makes them differ.
    reinterpret_cast<VIDEOINFOHEADER*>(copy.Format())->bmiHeader.biWidth = 640;
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(original.Format())->bmiHeader.biWidth, 320);
    // Only a width inside the block differs, so the comparison has to look at the block's bytes
    // and not just at the outer fields.
    EXPECT_TRUE(copy != original);

    // Assignment replaces the old block (ASan reports a leak otherwise) and self-assignment
    // keeps it.
    copy = original;
    copy = copy;
    EXPECT_TRUE(copy == original);

    AM_MEDIA_TYPE* created = CreateMediaType(&original);
    ASSERT_NE(created, nullptr);
    // CreateMediaType returns a plain AM_MEDIA_TYPE. The cast works because CMediaType adds no
    // data of its own, and it gives access to the deep comparison.
    EXPECT_TRUE(*reinterpret_cast<CMediaType*>(created) == original);
    DeleteMediaType(created);
    DeleteMediaType(nullptr);
}

TEST(MediaType, LengthWithoutBlockFromAPeerCopiesNoBlock) {
    AM_MEDIA_TYPE claimed = {};
    claimed.majortype = MEDIATYPE_Video;
    claimed.cbFormat = 1000;  // but no block behind it
    AM_MEDIA_TYPE out;
    // The copy must not trust cbFormat alone: reading 1000 bytes through the null pbFormat would
    // crash. It succeeds with an empty format instead.
    ASSERT_EQ(CopyMediaType(&out, &claimed), S_OK);
    EXPECT_EQ(out.cbFormat, 0u);
    EXPECT_EQ(out.pbFormat, nullptr);
    // Frees only what the structure owns; out itself is on the stack, so DeleteMediaType would be
    // wrong here.
    FreeMediaType(out);
}

TEST(MediaType, MatchesPartialOnlyOnWhatIsSpecified) {
    const CMediaType full = VideoType(TypeA());
    // GUID_NULL in a field means that anything matches there. A null format type leaves a type
    // partial even when major type and subtype are given. Once a format type is set, the block
    // counts too: the last row has none while the full type does, so it fails to match and is no
    // longer partial.
    struct Case {
        const char* name;
        GUID major, sub, format;
        bool matches;
        bool partial;
    } cases[] = {
        {"nothing specified", GUID_NULL, GUID_NULL, GUID_NULL, true, true},
        {"major only", MEDIATYPE_Video, GUID_NULL, GUID_NULL, true, true},
        {"major and subtype", MEDIATYPE_Video, TypeA(), GUID_NULL, true, true},
        {"other major", MEDIATYPE_Audio, GUID_NULL, GUID_NULL, false, true},
        {"other subtype", MEDIATYPE_Video, TypeB(), GUID_NULL, false, true},
        {"format type without block", MEDIATYPE_Video, TypeA(), FORMAT_VideoInfo, false, false},
    };
    for (const Case& c : cases) {
        CMediaType partial;
        partial.SetType(&c.major);
        partial.SetSubtype(&c.sub);
        partial.SetFormatType(&c.format);
        // Comparing with FALSE turns the BOOL into a bool that can be set against the table.
        EXPECT_EQ(full.MatchesPartial(&partial) != FALSE, c.matches) << c.name;
        EXPECT_EQ(partial.IsPartiallySpecified() != FALSE, c.partial) << c.name;
    }
    EXPECT_TRUE(full.MatchesPartial(&full));
    EXPECT_FALSE(full.IsPartiallySpecified());
}

TEST(MediaType, BitmapSizeAndSubtypeFollowTheHeader) {
    // Rows are padded to four bytes: 350 pixels of 24 bits are 1050 bytes, stored as 1052, times
    // 10 rows. A negative height counts by its magnitude, so 320 x -240 gives 960 * 240 = 230400.
    // A size beyond 32 bits becomes 0xFFFFFFFF instead of wrapping to a small number. For 16 bits,
    // the green mask decides: 0x07E0 has six bits (565), 0x03E0 has five (555).
    struct Case {
        const char* name;
        LONG width, height;
        WORD bits;
        DWORD compression;
        DWORD greenMask;
        DWORD sizeImage;
        DWORD expectedSize;
        GUID expectedSubtype;
    } cases[] = {
        {"rgb32", 320, 240, 32, BI_RGB, 0, 0, 307200, MEDIASUBTYPE_RGB32},
        {"rgb24 padded rows", 350, 10, 24, BI_RGB, 0, 0, 1052 * 10, MEDIASUBTYPE_RGB24},
        {"rgb24 top-down", 320, -240, 24, BI_RGB, 0, 0, 230400, MEDIASUBTYPE_RGB24},
        {"rgb565 by masks", 320, 240, 16, BI_BITFIELDS, 0x07E0, 0, 153600, MEDIASUBTYPE_RGB565},
        {"rgb555 by masks", 320, 240, 16, BI_BITFIELDS, 0x03E0, 0, 153600, MEDIASUBTYPE_RGB555},
        {"16 bit without masks", 2, 2, 16, BI_RGB, 0, 0, 8, MEDIASUBTYPE_RGB555},
        {"too large saturates", 0x7FFFFFFF, 0x7FFFFFFF, 32, BI_RGB, 0, 0, 0xFFFFFFFF,
         MEDIASUBTYPE_RGB32},
        {"fourcc keeps biSizeImage", 320, 240, 16, MAKEFOURCC('Y', 'U', 'Y', '2'), 0, 1234, 1234,
         MEDIASUBTYPE_YUY2},
    };
    for (const Case& c : cases) {
        // VIDEOINFO rather than VIDEOINFOHEADER, because the colour masks must lie directly behind
        // the bitmap header: GetBitmapSubtype gets only the header's address and finds them from
        // there.
        VIDEOINFO vi = {};
        vi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vi.bmiHeader.biWidth = c.width;
        vi.bmiHeader.biHeight = c.height;
        vi.bmiHeader.biBitCount = c.bits;
        vi.bmiHeader.biCompression = c.compression;
        vi.bmiHeader.biSizeImage = c.sizeImage;
        vi.dwBitMasks[iGREEN] = c.greenMask;
        EXPECT_EQ(GetBitmapSize(&vi.bmiHeader), c.expectedSize) << c.name;
        EXPECT_TRUE(IsEqualGUID(GetBitmapSubtype(&vi.bmiHeader), c.expectedSubtype)) << c.name;
    }
}

}  // namespace
}  // namespace kit_test
