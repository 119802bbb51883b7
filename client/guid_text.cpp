#include "client/guid_text.h"

#include <cstdio>

namespace mmr::client {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[*pos]; false on any other character.
bool ReadHex(const std::string& text, size_t* pos, int digits, uint64_t* out) {
    if (*pos + digits > text.size())
        return false;
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexDigit(text[*pos + i]);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    *pos += digits;
    *out = v;
    return true;
}

bool Expect(const std::string& text, size_t* pos, char c) {
    if (*pos >= text.size() || text[*pos] != c)
        return false;
    ++*pos;
    return true;
}

}  // namespace

bool ParseGuidText(const std::string& text, GUID* out) {
    if (text.size() == 4) {
        // FOURCC subtype: the code's bytes, first character lowest, as Data1.
        GUID g{0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
        for (int i = 0; i < 4; ++i)
            g.Data1 |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
        *out = g;
        return true;
    }
    std::string s = text;
    if (s.size() == 38 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, 36);
    if (s.size() != 36)
        return false;
    GUID g{};
    size_t pos = 0;
    uint64_t v = 0;
    if (!ReadHex(s, &pos, 8, &v) || !Expect(s, &pos, '-'))
        return false;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(s, &pos, 4, &v) || !Expect(s, &pos, '-'))
        return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(s, &pos, 4, &v) || !Expect(s, &pos, '-'))
        return false;
    g.Data3 = static_cast<uint16_t>(v);
    for (int i = 0; i < 8; ++i) {
        if (i == 2 && !Expect(s, &pos, '-'))
            return false;
        if (!ReadHex(s, &pos, 2, &v))
            return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

std::string GuidToText(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

}  // namespace mmr::client
