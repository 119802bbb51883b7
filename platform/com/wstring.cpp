// UTF-16 <-> UTF-8 conversions, strict in both directions: an unpaired surrogate, a malformed
// or overlong UTF-8 sequence, an encoded surrogate or a value above U+10FFFF is refused.
#include "platform/com/wstring.h"

namespace {

// Text is converted one code point at a time: a decoder reads the units at *pos, moves *pos past
// them and yields a char32_t, and an encoder turns that into units of the other form. The string
// functions gather the output in a local string, while the buffer functions count units and store
// them only when given a dst. Validation sits in the decoders alone, so the encoders rely on
// receiving a valid code point.
constexpr size_t kFailed = static_cast<size_t>(-1);
// Lies above U+10FFFF, so no decoded character can be mistaken for it; U+0000 stays an ordinary
// value.
constexpr char32_t kNoChar = 0xFFFFFFFF;

bool IsHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Decodes one code point at text[*pos] and advances; kNoChar when malformed. `end` is the
// number of units available.
char32_t NextFromUtf16(const WCHAR* text, size_t end, size_t* pos) {
    const char32_t u = static_cast<uint16_t>(text[(*pos)++]);
    if (IsLowSurrogate(u))
        return kNoChar;
    if (!IsHighSurrogate(u))
        return u;
    // A high surrogate as the last unit has no partner, and reading on would pass the end of the
    // view.
    if (*pos >= end)
        return kNoChar;
    const char32_t low = static_cast<uint16_t>(text[*pos]);
    if (!IsLowSurrogate(low))
        return kNoChar;
    ++*pos;
    // Each surrogate carries 10 bits of the value less 0x10000. D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
}

// The lead byte sets the number of continuation bytes, its own payload bits and the smallest value
// that needs this length. E2 82 AC starts with 2, becomes 0x82 after the second byte and 0x20AC
// after the third. The caller must ensure *pos < end, since the lead is read unchecked.
char32_t NextFromUtf8(const char* text, size_t end, size_t* pos) {
    const auto lead = static_cast<unsigned char>(text[(*pos)++]);
    if (lead < 0x80)
        return lead;
    size_t extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return kNoChar;
    }
    // Written as a subtraction because *pos never exceeds end here, so it cannot wrap.
    if (end - *pos < extra)
        return kNoChar;
    for (size_t i = 0; i < extra; ++i) {
        const auto c = static_cast<unsigned char>(text[*pos + i]);
        if ((c & 0xC0) != 0x80)
            return kNoChar;
        cp = (cp << 6) | (c & 0x3F);
    }
    *pos += extra;
    // The minimum catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes
    // require.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kNoChar;
    return cp;
}

// UTF-8 bytes of cp into out[4]; returns the count.
size_t EncodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// UTF-16 units of cp into out[2]; returns the count.
size_t EncodeUtf16(char32_t cp, WCHAR* out) {
    if (cp < 0x10000) {
        out[0] = static_cast<WCHAR>(cp);
        return 1;
    }
    // Leaves a 20-bit value to split in halves: 0x1F600 becomes 0xF600, giving D800 + 3D and DC00
    // + 200.
    cp -= 0x10000;
    out[0] = static_cast<WCHAR>(0xD800 + (cp >> 10));
    out[1] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    return 2;
}

template <typename Unit>
size_t TerminatedLength(const Unit* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

}  // namespace

#ifndef _WIN32
extern "C" int WINAPI lstrlenW(LPCWSTR lpString) {
    return lpString != nullptr ? static_cast<int>(TerminatedLength(lpString)) : 0;
}
#endif

bool MmrWideToUtf8(MmrWStringView text, std::string* out) {
    std::string result;
    // Only a starting size: a unit such as U+20AC takes three bytes, so the string may still grow.
    result.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = NextFromUtf16(text.data(), text.size(), &pos);
        if (cp == kNoChar) {
            out->clear();
            return false;
        }
        char bytes[4];
        // The encoder fills bytes while the arguments are evaluated, before append reads them.
        result.append(bytes, EncodeUtf8(cp, bytes));
    }
    *out = std::move(result);
    return true;
}

bool MmrUtf8ToWide(std::string_view text, MmrWString* out) {
    MmrWString result;
    // Enough for the whole result, as no UTF-8 sequence yields more UTF-16 units than it has
    // bytes.
    result.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = NextFromUtf8(text.data(), text.size(), &pos);
        if (cp == kNoChar) {
            out->clear();
            return false;
        }
        WCHAR units[2];
        result.append(units, EncodeUtf16(cp, units));
    }
    *out = std::move(result);
    return true;
}

size_t MmrWcsToMbs(char* dst, const WCHAR* src, size_t n) {
    if (src == nullptr)
        return kFailed;
    const size_t end = TerminatedLength(src);
    size_t written = 0;
    for (size_t pos = 0; pos < end;) {
        const char32_t cp = NextFromUtf16(src, end, &pos);
        if (cp == kNoChar)
            return kFailed;
        char bytes[4];
        const size_t count = EncodeUtf8(cp, bytes);
        if (dst != nullptr) {
            // Whole characters only are stored, so written never passes n and the subtraction
            // cannot wrap. With 2 bytes left, a 3-byte character ends the copy.
            if (n - written < count)
                return written;
            for (size_t i = 0; i < count; ++i)
                dst[written + i] = bytes[i];
        }
        written += count;
    }
    if (dst != nullptr && written < n)
        dst[written] = 0;
    return written;
}

size_t MmrMbsToWcs(WCHAR* dst, const char* src, size_t n) {
    if (src == nullptr)
        return kFailed;
    const size_t end = TerminatedLength(src);
    size_t written = 0;
    for (size_t pos = 0; pos < end;) {
        const char32_t cp = NextFromUtf8(src, end, &pos);
        if (cp == kNoChar)
            return kFailed;
        WCHAR units[2];
        const size_t count = EncodeUtf16(cp, units);
        if (dst != nullptr) {
            // A surrogate pair needs two free units; with one left the copy stops rather than
            // store half a pair.
            if (n - written < count)
                return written;
            for (size_t i = 0; i < count; ++i)
                dst[written + i] = units[i];
        }
        written += count;
    }
    if (dst != nullptr && written < n)
        dst[written] = 0;
    return written;
}
