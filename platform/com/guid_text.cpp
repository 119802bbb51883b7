// GUID text forms. The formatting and parsing here serve both builds through the Mmr helpers;
// on the host they also stand behind the RPC and COM entry points of the same names.
#include "platform/com/guid_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com/taskmem.h"
#include "platform/com/unknown.h"

namespace {

// One formatter, FormatGuid, and one parser, ParseBareGuid, do the work, and the public functions
// add braces, widening, allocation and null handling around them. No state is kept between calls.
// Ownership differs by entry point: UuidToStringA's text comes from malloc and goes back through
// RpcStringFreeA, while StringFromCLSID's comes from CoTaskMemAlloc and is released with
// CoTaskMemFree.
constexpr size_t kGuidTextLength = 36;  // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx

// Writes the 36 characters and a terminator into out[37].
void FormatGuid(const GUID& g, bool upper, char* out) {
    // The first three fields print as whole numbers and Data4 byte by byte, so the text does not
    // depend on the machine's byte order.
    const char* format = upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                               : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
    std::snprintf(out, kGuidTextLength + 1, format, static_cast<unsigned>(g.Data1),
                  static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
}

// Reads `digits` hex digits at text[pos]; false on any other character.
bool ReadHex(std::string_view text, size_t pos, size_t digits, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        // There is no bounds check here: the caller must already know that pos + digits lies
        // within the text, as ParseBareGuid does from its length test.
        const int d = MmrHexDigitValue(text[pos + i]);
        if (d < 0)
            return false;
        // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 | 15 = 31. Eight
        // digits fill the 32 bits exactly.
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

// Exactly the 36-character form; *out is written only on success.
bool ParseBareGuid(std::string_view text, GUID* out) {
    if (text.size() != kGuidTextLength)
        return false;
    // The separators are tested here because the ReadHex calls below skip over these four
    // positions.
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    // Parsing fills a local copy, so a bad digit near the end leaves the caller's GUID untouched.
    GUID g{};
    uint32_t v = 0;
    if (!ReadHex(text, 0, 8, &v))
        return false;
    g.Data1 = v;
    if (!ReadHex(text, 9, 4, &v))
        return false;
    // Four hex digits reach at most 0xFFFF, so the narrowing loses nothing.
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(text, 14, 4, &v))
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    // Offsets of the two-digit pairs; the step from 21 to 24 passes the last dash at 23.
    static constexpr size_t kBytePos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 8; ++i) {
        if (!ReadHex(text, kBytePos[i], 2, &v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

}  // namespace

int MmrHexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The letters continue from 10, so 'c' gives 2 + 10 = 12.
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string MmrGuidToString(REFGUID guid) {
    char text[kGuidTextLength + 1];
    FormatGuid(guid, false, text);
    return text;
}

std::string MmrGuidToBracedString(REFGUID guid) {
    char text[kGuidTextLength + 3];
    text[0] = '{';
    FormatGuid(guid, true, text + 1);
    // FormatGuid leaves its terminator at index 37, and the closing brace replaces it, so the
    // brace and the new terminator must be written after that call.
    text[kGuidTextLength + 1] = '}';
    text[kGuidTextLength + 2] = 0;
    return text;
}

bool MmrGuidFromString(std::string_view text, GUID* guid) {
    if (guid == nullptr)
        return false;
    // Braces come off only as a pair around 36 characters; text with a lone brace goes on
    // unchanged and fails the parser's checks.
    if (text.size() == kGuidTextLength + 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, kGuidTextLength);
    return ParseBareGuid(text, guid);
}

#ifndef _WIN32

extern "C" RPC_STATUS RPC_ENTRY UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
    if (StringUuid == nullptr)
        return RPC_S_INVALID_ARG;
    *StringUuid = nullptr;
    auto* text = static_cast<char*>(std::malloc(kGuidTextLength + 1));
    if (text == nullptr)
        return RPC_S_OUT_OF_MEMORY;
    FormatGuid(Uuid != nullptr ? *Uuid : GUID_NULL, false, text);
    *StringUuid = reinterpret_cast<RPC_CSTR>(text);
    return RPC_S_OK;
}

extern "C" RPC_STATUS RPC_ENTRY UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid) {
    if (Uuid == nullptr)
        return RPC_S_INVALID_ARG;
    if (StringUuid == nullptr) {
        *Uuid = GUID_NULL;
        return RPC_S_OK;
    }
    const char* text = reinterpret_cast<const char*>(StringUuid);
    // Bounded: anything longer than the form is refused without reading further.
    const size_t length = strnlen(text, kGuidTextLength + 1);
    // An overlong string arrives here with length 37, which the parser's exact length test
    // rejects.
    return ParseBareGuid(std::string_view(text, length), Uuid) ? RPC_S_OK
                                                               : RPC_S_INVALID_STRING_UUID;
}

extern "C" RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String) {
    if (String == nullptr)
        return RPC_S_INVALID_ARG;
    // free accepts null, and the pointer is cleared afterwards, so a repeated call on the same
    // variable does no harm.
    std::free(*String);
    *String = nullptr;
    return RPC_S_OK;
}

extern "C" int STDAPICALLTYPE StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    const std::string text = MmrGuidToBracedString(rguid);
    // 38 characters and the terminator make 39; a smaller buffer is left unwritten.
    const int needed = static_cast<int>(text.size()) + 1;
    if (lpsz == nullptr || cchMax < needed)
        return 0;
    // The text holds only hex digits, dashes and braces, so each char widens to one OLECHAR
    // without conversion.
    for (size_t i = 0; i < text.size(); ++i)
        lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[text.size()] = 0;
    return needed;
}

STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr)
        return E_INVALIDARG;
    constexpr int kChars = kGuidTextLength + 3;
    *lplpsz = static_cast<LPOLESTR>(CoTaskMemAlloc(kChars * sizeof(OLECHAR)));
    if (*lplpsz == nullptr)
        return E_OUTOFMEMORY;
    // The result can be ignored because kChars is 36 + 3 = 39, exactly the size this call
    // requires.
    StringFromGUID2(rclsid, *lplpsz, kChars);
    return S_OK;
}

#endif
