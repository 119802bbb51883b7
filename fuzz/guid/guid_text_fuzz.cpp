// The GUID text readers: the RPC form (UuidFromStringA), our braced-or-bare helper
// (MmrGuidFromString) and the client's command-line form (ParseGuidText). Each is checked
// against a plain statement of the form it takes, and what it accepts must format back to
// the same text (ignoring case).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "client/guid_text.h"
#include "platform/com/guid_text.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "guid text: %s for \"", what);
    for (unsigned char c : text)
        std::fprintf(stderr, std::isprint(c) ? "%c" : "\\x%02x", c);
    std::fprintf(stderr, "\"\n");
    std::abort();
}

// xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, hex digits of either case.
bool IsBareForm(std::string_view s) {
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])))
            return false;
    }
    return true;
}

bool IsBracedOrBare(std::string_view s) {
    if (s.size() == 38 && s.front() == '{' && s.back() == '}')
        s = s.substr(1, 36);
    return IsBareForm(s);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string_view Unbraced(std::string_view s) {
    return s.size() == 38 ? s.substr(1, 36) : s;
}

bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const GUID canary{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

    GUID g = canary;
    const bool accepted = MmrGuidFromString(text, &g);
    if (accepted != IsBracedOrBare(text))
        Fail(accepted ? "MmrGuidFromString accepted malformed text"
                      : "MmrGuidFromString refused good text",
             text);
    if (!accepted && !SameGuid(g, canary))
        Fail("MmrGuidFromString wrote its output on refusal", text);
    if (accepted) {
        if (!SameIgnoringCase(MmrGuidToString(g), Unbraced(text)))
            Fail("MmrGuidToString does not give back the accepted text", text);
        if (!SameIgnoringCase(Unbraced(MmrGuidToBracedString(g)), Unbraced(text)))
            Fail("MmrGuidToBracedString does not give back the accepted text", text);
    }

    // A C string of exactly the input's length in its own allocation, so that a read past
    // the terminator is an ASan report. The text ends at its first NUL, as a C string does.
    auto cstr = std::make_unique<unsigned char[]>(size + 1);
    std::memcpy(cstr.get(), data, size);
    cstr[size] = 0;
    const std::string_view c_text(reinterpret_cast<const char*>(cstr.get()));
    UUID u = canary;
    const RPC_STATUS st = UuidFromStringA(cstr.get(), &u);
    if (st != RPC_S_OK && st != RPC_S_INVALID_STRING_UUID)
        Fail("UuidFromStringA gave an unexpected status", c_text);
    if ((st == RPC_S_OK) != IsBareForm(c_text))
        Fail(st == RPC_S_OK ? "UuidFromStringA accepted malformed text"
                            : "UuidFromStringA refused good text",
             c_text);
    if (st == RPC_S_OK) {
        RPC_CSTR back = nullptr;
        if (UuidToStringA(&u, &back) != RPC_S_OK || back == nullptr)
            Fail("UuidToStringA failed", c_text);
        const bool same =
            std::strcmp(reinterpret_cast<const char*>(back), MmrGuidToString(u).c_str()) == 0 &&
            SameIgnoringCase(reinterpret_cast<const char*>(back), c_text);
        RpcStringFreeA(&back);
        if (!same)
            Fail("UuidToStringA does not give back the accepted text", c_text);
    }

    // The client's form adds four-character codes for FOURCC subtypes.
    GUID cg = canary;
    const std::string s(text);
    const bool c_ok = mmr::client::ParseGuidText(s, &cg);
    if (c_ok != (s.size() == 4 || IsBracedOrBare(s)))
        Fail(c_ok ? "ParseGuidText accepted malformed text" : "ParseGuidText refused good text",
             text);
    if (c_ok && s.size() != 4 &&
        !SameIgnoringCase(Unbraced(mmr::client::GuidToText(cg)), Unbraced(s)))
        Fail("GuidToText does not give back the accepted text", text);
    if (!c_ok && !SameGuid(cg, canary))
        Fail("ParseGuidText wrote its output on refusal", text);
    return 0;
}
