/*
 * Turns a URL or file name into the class id of a source filter by looking in the registry, from
 * the most specific entry to the least. ChooseSourceFilter converts the name to UTF-8, splits it
 * with UrlProtocol and UrlExtension, and tries each key through ReadClsid until one yields a class
 * id. The URL reader is the answer set beforehand, so a lookup that finds nothing still succeeds.
 */
#include "platform/host/graph/source_chooser.h"

#include <cctype>

#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// A missing value and a malformed one both give false, so the caller just moves on to its next
// key; only the malformed one is traced.
bool ReadClsid(const std::string& key, const std::string& value, CLSID* out) {
    std::string text;
    if (!mmr::os::QueryString(mmr::os::RegRoot::ClassesRoot, key, value, &text))
        return false;
    if (!MmrGuidFromString(text, out)) {
        MmrTrace("HKEY_CLASSES_ROOT\\%s \"%s\" is no class id: ignored\n", key.c_str(),
                 value.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string UrlProtocol(const std::string& url) {
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon < 2)
        return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0])))
        return {};
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return url.substr(0, colon);
}

std::string UrlExtension(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot);
}

HRESULT ChooseSourceFilter(LPCWSTR url, CLSID* clsid) {
    CheckPointer(url, E_POINTER);
    CheckPointer(clsid, E_POINTER);
    std::string text;
    if (!MmrWideToUtf8(MmrWStringView(url), &text))
        return E_INVALIDARG;
    *clsid = CLSID_URLReader;
    const std::string protocol = UrlProtocol(text);
    std::string lower = protocol;
    // The lowered copy serves only the comparison with "file"; the registry keys are built from
    // the spelling in the URL.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string ext = UrlExtension(text);
    CLSID found{};
    // The protocol is a URI scheme (no backslash), so it names one key right below the root.
    if (!protocol.empty() && lower != "file") {
        if (!ext.empty() && ReadClsid(protocol + "\\Extensions", ext, &found)) {
            *clsid = found;
            return S_OK;
        }
        if (ReadClsid(protocol, "Source Filter", &found)) {
            *clsid = found;
            return S_OK;
        }
    }
    // Files, and URLs whose protocol names no source: the source of the extension.
    if (!ext.empty() && ext.find('\\') == std::string::npos &&
        ReadClsid("Media Type\\Extensions\\" + ext, "Source Filter", &found))
        *clsid = found;
    return S_OK;
}

}  // namespace mmr::host
