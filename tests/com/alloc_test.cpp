// The host task allocator and BSTR: their documented edge behaviour.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"

namespace {

TEST(TaskMem, ZeroSizeAndReallocFollowTheDocumentedRules) {
    void* empty = CoTaskMemAlloc(0);
    EXPECT_NE(empty, nullptr) << "a zero-size block is still a block";
    CoTaskMemFree(empty);
    CoTaskMemFree(nullptr);

    auto* block = static_cast<char*>(CoTaskMemRealloc(nullptr, 4));
    ASSERT_NE(block, nullptr);
    // Four bytes include the terminator, which EXPECT_STREQ needs after the block has grown.
    std::memcpy(block, "abc", 4);
    // Growing may move the block, so the old pointer is replaced by the result.
    block = static_cast<char*>(CoTaskMemRealloc(block, 1 << 16));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    // This call already releases the block, so no CoTaskMemFree follows.
    EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr) << "size 0 frees";
}

TEST(Bstr, KeepsLengthEmbeddedNullsAndTerminator) {
    const OLECHAR text[] = {u'a', 0, u'b', u'c'};
    // The length comes from the argument, not from a terminator, so the zero at index 1 counts: 4
    // characters, 8 bytes.
    BSTR s = SysAllocStringLen(text, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    EXPECT_EQ(SysStringByteLen(s), 8u);
    EXPECT_EQ(std::memcmp(s, text, sizeof text), 0);
    EXPECT_EQ(s[4], 0);
    SysFreeString(s);

    BSTR zeroed = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(SysStringLen(zeroed), 3u);
    // Runs to 3 inclusive, to cover the terminator behind the three characters.
    for (UINT i = 0; i <= 3; ++i)
        EXPECT_EQ(zeroed[i], 0);
    SysFreeString(zeroed);

    BSTR copy = SysAllocString(MMR_WIDE("hello"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(SysStringLen(copy), 5u);
    SysFreeString(copy);

    BSTR empty = SysAllocString(MMR_WIDE(""));
    ASSERT_NE(empty, nullptr) << "an empty string is not a failed allocation";
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

// A null BSTR counts as empty and may be freed. In the oversized case, 0x80000000 characters of 2
// bytes make 2^32 bytes, one more than a 32-bit prefix can hold.
TEST(Bstr, NullAndOversizedInputs) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // A length whose byte count does not fit the 32-bit prefix is refused, not truncated.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
}

}  // namespace
