/*
 * Looks up settings for a URL's protocol and extension in the registry and applies them to the
 * URL. ApplyTransportSettings leads the way: it converts the URL to 8 bits, splits it, reads the
 * settings, swaps in the real transport, parses the filter class ids and converts the result back.
 * The caller's URL is assigned only in that last step, so an early return leaves it as it was.
 */
#include "srcfilter/transport.h"

#include <cstdio>
#include <vector>

#include "platform/com/guid_text.h"
#include "platform/os/trace.h"

namespace mmr::src {
namespace {

bool Fits(const std::string& text, size_t bufferSize) {
    return text.size() < bufferSize;
}

// One value of an open key into a buffer of bufferSize bytes, whatever its type; the text
// ends at its first NUL. false when the value is missing or longer than the buffer.
bool ReadValue(os::RegKey key, const std::string& name, std::string* text, size_t bufferSize) {
    std::vector<BYTE> data(bufferSize, 0);
    DWORD type = 0;
    // The size goes in as the buffer's capacity and comes back as the length of the value.
    DWORD size = static_cast<DWORD>(bufferSize);
    if (os::GetRegistry().QueryValue(key, name, &type, data.data(), &size) != os::kRegOk)
        return false;
    *text = os::RegStringFromBytes(data.data(), size < bufferSize ? size : bufferSize);
    return true;
}

// 8-bit form of a UTF-16 URL (the C run time's wcstombs); false when it has none.
bool ToNarrow(const MmrWString& wide, std::string* narrow) {
    // The first call has no destination and only measures. The text then gets one extra place for
    // the terminator, which the final resize takes off again.
    const size_t length = MmrWcsToMbs(nullptr, wide.c_str(), 0);
    if (length == static_cast<size_t>(-1))
        return false;
    narrow->assign(length + 1, '\0');
    MmrWcsToMbs(narrow->data(), wide.c_str(), length + 1);
    narrow->resize(length);
    return true;
}

bool ToWide(const std::string& narrow, MmrWString* wide) {
    const size_t length = MmrMbsToWcs(nullptr, narrow.c_str(), 0);
    if (length == static_cast<size_t>(-1))
        return false;
    wide->assign(length + 1, 0);
    MmrMbsToWcs(wide->data(), narrow.c_str(), length + 1);
    wide->resize(length);
    return true;
}

}  // namespace

bool ParseUrl(const std::string& url, std::string* protocol, std::string* extension) {
    protocol->clear();
    extension->clear();
    const size_t colon = url.find(':');
    if (colon == std::string::npos) {
        os::DebugOutput(" not a valid url");
        return false;
    }
    *protocol = url.substr(0, colon);
    // The search does not stop at a slash: "ftp:a.mpg" gives ".mpg", but "ftp:a.b/c" gives ".b/c".
    const size_t dot = url.rfind('.');
    if (dot != std::string::npos && dot != 0)
        *extension = url.substr(dot);
    return true;
}

bool QueryNumberedValue(os::RegKey key, const std::string& name, std::string* text,
                        size_t bufferSize, int32_t n) {
    text->clear();
    // The longest suffix, a space and "-2147483648" with its terminator, takes 13 bytes. For n = 2
    // the name "Real Transport" is tried first as "Real Transport 2".
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, " %d", static_cast<int>(n));
    if (ReadValue(key, name + suffix, text, bufferSize))
        return true;
    text->clear();
    if (ReadValue(key, name, text, bufferSize))
        return true;
    text->clear();
    return false;
}

TransportSettings ReadTransportSettings(const std::string& protocol, const std::string& extension,
                                        int32_t transportNumber) {
    TransportSettings settings;
    os::Registry& reg = os::GetRegistry();
    const std::string keyName = kTransportsKey + protocol;
    os::RegKey key = 0;
    // A key that cannot be opened is no error; its texts just stay empty. The extensions key is
    // opened on its own, whether or not this one was found.
    if (reg.OpenKey(os::RegRoot::LocalMachine, keyName, &key) == os::kRegOk) {
        QueryNumberedValue(key, "Real Transport", &settings.realTransport, kValueBufferSize,
                           transportNumber);
        if (!ReadValue(key, "Alternate Source Filter", &settings.alternateSourceFilter,
                       kValueBufferSize))
            settings.alternateSourceFilter.clear();
        reg.CloseKey(key);
    }
    if (extension.empty())
        return settings;
    os::RegKey extKey = 0;
    if (reg.OpenKey(os::RegRoot::LocalMachine, keyName + "\\extensions", &extKey) == os::kRegOk) {
        if (!ReadValue(extKey, extension, &settings.extensionFilter, kValueBufferSize))
            settings.extensionFilter.clear();
        reg.CloseKey(extKey);
    }
    return settings;
}

bool ParseClsidString(const std::string& text, CLSID* clsid) {
    std::string body = text;
    // UuidFromStringA takes only the bare form. A closing brace is removed only together with an
    // opening one, so a stray one at the end makes the parse fail.
    if (!body.empty() && body.front() == '{') {
        body.erase(0, 1);
        if (!body.empty() && body.back() == '}')
            body.pop_back();
    }
    UUID parsed{};
    // *clsid is written only after a successful parse and otherwise keeps its value.
    if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(body.data()), &parsed) != RPC_S_OK)
        return false;
    *clsid = parsed;
    return true;
}

TransportSettings ApplyTransportSettings(MmrWString* url, int32_t transportNumber) {
    TransportSettings settings;
    std::string narrow;
    if (!ToNarrow(*url, &narrow)) {
        MmrTrace("URL has no 8-bit form: no transport settings\n");
        return settings;
    }
    if (!Fits(narrow, kUrlBufferSize)) {
        MmrTrace("URL of %zu bytes is too long for the transport settings\n", narrow.size());
        return settings;
    }
    std::string protocol, extension;
    if (!ParseUrl(narrow, &protocol, &extension))
        return settings;
    if (!Fits(protocol, kPartBufferSize)) {
        MmrTrace("protocol of %zu bytes is too long for the transport settings\n", protocol.size());
        return settings;
    }
    if (!Fits(extension, kPartBufferSize)) {
        MmrTrace("extension of %zu bytes is too long: left out\n", extension.size());
        extension.clear();
    }
    // The lookup comes before the rewrite, so the settings belong to the protocol the URL came
    // with, not to the real transport.
    settings = ReadTransportSettings(protocol, extension, transportNumber);
    if (!settings.realTransport.empty()) {
        // The kept part starts at the colon, so the setting must not contain one: "ftp:a.mpg" with
        // "http" becomes "http:a.mpg".
        std::string rewritten = settings.realTransport + narrow.substr(protocol.size());
        if (Fits(rewritten, kUrlBufferSize))
            narrow = std::move(rewritten);
        else
            MmrTrace("rewritten URL of %zu bytes is too long: kept as given\n", rewritten.size());
    }
    // An absent text is not parsed, so a false flag means either no setting or one that is not a
    // class id.
    if (!settings.alternateSourceFilter.empty())
        settings.alternateParsed =
            ParseClsidString(settings.alternateSourceFilter, &settings.alternateClsid);
    if (!settings.extensionFilter.empty())
        settings.extensionParsed =
            ParseClsidString(settings.extensionFilter, &settings.extensionClsid);
    MmrWString back;
    if (ToWide(narrow, &back))
        *url = std::move(back);
    return settings;
}

}  // namespace mmr::src
