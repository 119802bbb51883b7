// GUID text forms: both printed forms, the round trip through every entry point, and the
// refusal of malformed text.
#include "platform/com/guid_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/taskmem.h"
#include "platform/com/unknown.h"
#include "platform/com/wstring.h"

namespace {

constexpr GUID kSample = {
    0xca5d5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5f, 0x95, 0x71}};
// The top bit is set in each of the first three fields and in several bytes, so sign extension
// would show up in the text. The bytes 0x00 and 0x01 need a leading zero when printed.
constexpr GUID kHighBits = {
    0xfedcba98, 0xf00d, 0xabcd, {0xff, 0x00, 0x80, 0x7f, 0x01, 0xfe, 0x10, 0xef}};

// Uses EXPECT because ASSERT needs a void function. A failed conversion is reported and the test
// goes on with whatever text there is.
std::string Narrow(const OLECHAR* s) {
    std::string out;
    EXPECT_TRUE(MmrWideToUtf8(s, &out));
    return out;
}

TEST(GuidText, PrintsRpcAndComForms) {
    EXPECT_EQ(MmrGuidToString(kSample), "ca5d5362-6720-4666-8405-3928915f9571");
    EXPECT_EQ(MmrGuidToBracedString(kSample), "{CA5D5362-6720-4666-8405-3928915F9571}");
    EXPECT_EQ(MmrGuidToString(GUID_NULL), "00000000-0000-0000-0000-000000000000");

    // The call allocates the string and the caller gives it back through RpcStringFreeA, which
    // also clears the pointer.
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&kHighBits, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "fedcba98-f00d-abcd-ff00-807f01fe10ef");
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);

    // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39. The
    // return value counts the terminator too, and 0 means the buffer was too small.
    OLECHAR wide[39];
    EXPECT_EQ(StringFromGUID2(kHighBits, wide, 39), 39);
    EXPECT_EQ(Narrow(wide), "{FEDCBA98-F00D-ABCD-FF00-807F01FE10EF}");
    EXPECT_EQ(StringFromGUID2(kHighBits, wide, 38), 0) << "no room for the terminator";

    LPOLESTR allocated = nullptr;
    // The text comes from the task allocator, so CoTaskMemFree has to release it.
    ASSERT_EQ(StringFromCLSID(kSample, &allocated), S_OK);
    EXPECT_EQ(Narrow(allocated), "{CA5D5362-6720-4666-8405-3928915F9571}");
    CoTaskMemFree(allocated);
}

TEST(GuidText, EveryFormParsesBack) {
    for (const GUID& g : {kSample, kHighBits, GUID_NULL}) {
        const std::string lower = MmrGuidToString(g);
        const std::string braced = MmrGuidToBracedString(g);
        // Cuts the 36 characters between the braces, which gives an uppercase form that neither
        // printer produces. It is not const because RPC_CSTR points to writable characters.
        std::string upperBare = braced.substr(1, 36);
        for (const std::string& text : {lower, braced, upperBare}) {
            GUID parsed{};
            EXPECT_TRUE(MmrGuidFromString(text, &parsed)) << text;
            EXPECT_EQ(parsed, g) << text;
        }
        GUID viaRpc{};
        EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(upperBare.data()), &viaRpc), RPC_S_OK);
        EXPECT_EQ(viaRpc, g);
    }
}

TEST(GuidText, NullTextIsTheNilUuid) {
    // Starts as a real GUID, so a call that returned RPC_S_OK without writing would be caught.
    GUID g = kSample;
    EXPECT_EQ(UuidFromStringA(nullptr, &g), RPC_S_OK);
    EXPECT_EQ(g, GUID_NULL);
}

TEST(GuidText, RefusesMalformedText) {
    struct Case {
        const char* text;
        bool bracedHelperAccepts;  // MmrGuidFromString takes one pair of braces
    };
    // Each row is a near miss of one valid text. The braced row is the one on which the two
    // parsers disagree.
    const Case cases[] = {
        {"", false},
        {"{}", false},
        {"{ca5d5362-6720-4666-8405-3928915f9571}", true},  // UuidFromStringA refuses braces
        {"{ca5d5362-6720-4666-8405-3928915f9571", false},
        {"ca5d5362-6720-4666-8405-3928915f9571}", false},
        {"{{ca5d5362-6720-4666-8405-3928915f9571}}", false},
        {"ca5d5362-6720-4666-8405-3928915f957", false},    // 35 characters
        {"ca5d5362-6720-4666-8405-3928915f95711", false},  // 37 characters
        {"ca5d5362a6720-4666-8405-3928915f9571", false},   // separator replaced
        {"ca5d536-26720-4666-8405-3928915f9571", false},   // separator moved
        {"ca5d5362-6720-4666-84053-928915f9571", false},
        {"ga5d5362-6720-4666-8405-3928915f9571", false},  // not hex
        {" a5d5362-6720-4666-8405-3928915f9571", false},  // what scanf would skip
        {"+a5d5362-6720-4666-8405-3928915f9571", false},  // what strtoul would take
        {"ca5d5362-6720-4666-8405-3928915f957 ", false},
        {"0xd5362-6720-4666-8405-3928915f9571", false},
        {"ca5d5362-6720-4666-8405-3928915f9571 ", false},
    };
    for (const Case& c : cases) {
        // A value that appears in no row, so any write to the output on failure is visible.
        GUID g = kHighBits;
        EXPECT_EQ(MmrGuidFromString(c.text, &g), c.bracedHelperAccepts) << '"' << c.text << '"';
        if (!c.bracedHelperAccepts) {
            EXPECT_EQ(g, kHighBits) << "output written on failure: " << c.text;
        }

        GUID r = kHighBits;
        // RPC_CSTR is not const, so the literal is copied into a writable string first.
        std::string copy = c.text;
        // Every row is refused here, the braced one included, and the output must keep its old
        // value.
        EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(copy.data()), &r),
                  RPC_S_INVALID_STRING_UUID)
            << '"' << c.text << '"';
        EXPECT_EQ(r, kHighBits);
    }
    // A terminator inside the text ends it early.
    const char embedded[] = "ca5d5362-6720-4666\0-8405-3928915f9571";
    // The view gets an explicit length of 37: 18 characters, the NUL and 18 more. Built from a
    // plain pointer it would end at the NUL and the rest would not reach the parser.
    GUID g{};
    EXPECT_FALSE(MmrGuidFromString(std::string_view(embedded, sizeof embedded - 1), &g));
}

}  // namespace
