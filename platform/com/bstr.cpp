// The host's BSTR: one malloc block holding a 32-bit byte count, the characters and a
// terminator; the BSTR points at the first character.
#include "platform/com/bstr.h"

#ifndef _WIN32
#include <cstdlib>
#include <cstring>

namespace {

// SysAllocStringLen builds each string, with SysAllocString measuring its input first and then
// calling it. The length functions and SysFreeString step back from the character pointer to the
// prefix, so they accept only null or a pointer that came from these allocators.
constexpr size_t kPrefix = sizeof(uint32_t);

BYTE* BlockOf(BSTR s) {
    return reinterpret_cast<BYTE*>(s) - kPrefix;
}

}  // namespace

extern "C" BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    // The byte count must fit the 32-bit prefix.
    if (ui > (UINT32_MAX - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR))
        return nullptr;
    const uint32_t bytes = ui * static_cast<uint32_t>(sizeof(OLECHAR));
    auto* block = static_cast<BYTE*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr)
        return nullptr;
    // The stored count covers the characters alone, leaving out the prefix and the terminator, so
    // embedded nulls do not shorten the reported length.
    std::memcpy(block, &bytes, kPrefix);
    auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (strIn != nullptr)
        std::memcpy(chars, strIn, bytes);
    else
        std::memset(chars, 0, bytes);
    chars[ui] = 0;
    return chars;
}

extern "C" BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr)
        return nullptr;
    size_t length = 0;
    while (psz[length] != 0)
        ++length;
    // Without this check the cast below could wrap a huge length to a small one and return a
    // cut-off copy.
    if (length > UINT32_MAX)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

extern "C" UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr) {
    if (bstr == nullptr)
        return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, BlockOf(bstr), kPrefix);
    return bytes;
}

extern "C" UINT STDAPICALLTYPE SysStringLen(BSTR pbstr) {
    return SysStringByteLen(pbstr) / static_cast<UINT>(sizeof(OLECHAR));
}

extern "C" void STDAPICALLTYPE SysFreeString(BSTR bstrString) {
    // Null must be caught first, since BlockOf would turn it into a bogus non-null address for
    // free.
    if (bstrString != nullptr)
        std::free(BlockOf(bstrString));
}
#endif
