// UTF-16/UTF-8 conversions, including characters outside the BMP and the refusal of
// malformed input in either direction.
#include "platform/com/wstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The largest size_t, so a failure cannot be mistaken for the 0 that an empty string converts to.
constexpr size_t kFailed = static_cast<size_t>(-1);

TEST(WideText, RoundTripsAcrossEncodingWidths) {
    struct Case {
        MmrWString wide;
        std::string utf8;
    };
    // The rows cover UTF-8 lengths of one to four bytes, with U+0800 and U+FFFF as the two ends of
    // the three-byte range. U+1F600 becomes the pair D83D DE00. The last row passes its length,
    // since a plain literal would end at the embedded NUL.
    const Case cases[] = {
        {u"", ""},
        {u"http://host/a.mpg", "http://host/a.mpg"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u0800\uffff", "\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\U0001F600x", "\xf0\x9f\x98\x80x"},  // a surrogate pair
        {u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},
        {MmrWString(u"a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        std::string narrow;
        EXPECT_TRUE(MmrWideToUtf8(c.wide, &narrow));
        EXPECT_EQ(narrow, c.utf8);
        MmrWString wide;
        EXPECT_TRUE(MmrUtf8ToWide(c.utf8, &wide));
        EXPECT_EQ(wide, c.wide);
    }
}

TEST(WideText, RefusesUnpairedSurrogates) {
    // A lone high half, a lone low half, a pair in the wrong order, and a high half followed by a
    // letter. They are built from numbers because a literal may not name a surrogate.
    const MmrWString cases[] = {
        MmrWString(1, static_cast<WCHAR>(0xD800)),
        MmrWString(1, static_cast<WCHAR>(0xDC00)),
        MmrWString{static_cast<WCHAR>(0xDC00), static_cast<WCHAR>(0xD800)},
        MmrWString{u'a', static_cast<WCHAR>(0xDBFF), u'b'},
    };
    for (const MmrWString& c : cases) {
        // Filled beforehand to show that failure empties the string and does not leave old text
        // behind.
        std::string out = "stale";
        EXPECT_FALSE(MmrWideToUtf8(c, &out));
        EXPECT_TRUE(out.empty());
        // Asking for the size alone validates the text too, so a caller learns of the failure
        // before allocating.
        EXPECT_EQ(MmrWcsToMbs(nullptr, c.c_str(), 0), kFailed);
    }
}

TEST(WideText, RefusesMalformedUtf8) {
    // Decoded without checks, ED A0 80 would give U+D800 and F4 90 80 80 would give U+110000, so
    // both need a range check beyond the bit patterns.
    const char* cases[] = {
        "\x80",              // stray continuation byte
        "\xc3",              // truncated
        "\xe2\x82",          // truncated
        "\xc0\x80",          // overlong NUL
        "\xe0\x80\xaf",      // overlong '/'
        "\xf0\x80\x80\xaf",  // overlong '/'
        "\xed\xa0\x80",      // encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xf8\x88\x80\x80\x80",
        "ab\xff",
    };
    for (const char* c : cases) {
        MmrWString out = u"stale";
        EXPECT_FALSE(MmrUtf8ToWide(c, &out)) << c;
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(MmrMbsToWcs(nullptr, c, 0), kFailed) << c;
    }
}

TEST(WideText, BufferConversionsNeverSplitACharacter) {
    const WCHAR* wide = u"a\U0001F600b";  // 1 + 4 + 1 bytes in UTF-8
    EXPECT_EQ(MmrWcsToMbs(nullptr, wide, 0), 6u);

    char narrow[8];
    // The filler shows which bytes a conversion left untouched.
    std::memset(narrow, 'x', sizeof narrow);
    // After the 'a' two bytes remain and the next character needs four, so the conversion stops at
    // 1 and adds no terminator.
    EXPECT_EQ(MmrWcsToMbs(narrow, wide, 3), 1u) << "the 4-byte character does not fit";
    EXPECT_EQ(narrow[0], 'a');
    EXPECT_EQ(narrow[1], 'x');

    EXPECT_EQ(MmrWcsToMbs(narrow, wide, 6), 6u) << "exact fit: no room for the terminator";
    EXPECT_EQ(narrow[6], 'x');
    // With 8 bytes there is room for a terminator after the 6, and the string comparison below
    // depends on it.
    EXPECT_EQ(MmrWcsToMbs(narrow, wide, sizeof narrow), 6u);
    // The literal is split because a 'b' directly after \x80 would be read as another hex digit of
    // the escape.
    EXPECT_STREQ(narrow,
                 "a\xf0\x9f\x98\x80"
                 "b");

    WCHAR back[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(MmrMbsToWcs(nullptr, narrow, 0), 4u);
    // The 'a' takes one unit and the pair needs two, so just one of the two units is used.
    EXPECT_EQ(MmrMbsToWcs(back, narrow, 2), 1u) << "the surrogate pair does not fit";
    EXPECT_EQ(back[1], u'x');
    EXPECT_EQ(MmrMbsToWcs(back, narrow, 4), 4u);
    // The buffer was filled exactly and has no terminator, so the comparison passes the length.
    EXPECT_EQ(MmrWString(back, 4), MmrWString(wide));

    EXPECT_EQ(MmrWcsToMbs(narrow, nullptr, 8), kFailed);
    EXPECT_EQ(MmrMbsToWcs(back, nullptr, 4), kFailed);
}

TEST(WideText, LstrlenW) {
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(u""), 0);
    EXPECT_EQ(lstrlenW(u"\U0001F600ab"), 4);  // code units, not characters
}

}  // namespace
