// Per-protocol transport settings of the URL source filter: splitting a URL into protocol and
// extension, reading the protocol's settings under the transports key, and the rewrite that
// puts a configured real transport in place of the URL's protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/com/wstring.h"
#include "platform/os/registry.h"

namespace mmr::src {

// HKEY_LOCAL_MACHINE key of the settings; the protocol follows directly.
constexpr const char* kTransportsKey = "SOFTWARE\\tavi\\multimedia support\\transports\\";

// The 8-bit URL, the protocol and extension, and each value have fixed buffers: text that
// does not fit one (terminator included) is refused, never cut. See ApplyTransportSettings.
constexpr size_t kUrlBufferSize = 300;
constexpr size_t kPartBufferSize = 100;
constexpr size_t kValueBufferSize = 100;

// The settings of one Load. The texts are empty when absent; a class id text that does not
// parse leaves its flag false.
struct TransportSettings {
    std::string realTransport;
    std::string alternateSourceFilter;
    std::string extensionFilter;
    CLSID alternateClsid{};
    bool alternateParsed = false;
    CLSID extensionClsid{};
    bool extensionParsed = false;
};

// Protocol: the text before the first ':'. Extension: from the last '.' of the whole URL to
// its end, dot included, unless that dot is the first character. false (with " not a valid
// url" on the debugger output) when there is no ':'. Both outputs start empty.
bool ParseUrl(const std::string& url, std::string* protocol, std::string* extension);

// Reads "<name> <n>" and, failing that, "<name>" from an open key into *text: true when
// either read; *text empty otherwise. A value longer than bufferSize bytes counts as absent.
bool QueryNumberedValue(os::RegKey key, const std::string& name, std::string* text,
                        size_t bufferSize, int32_t n);

// The three texts for a protocol and extension (the class ids are not parsed here). An empty
// extension reads no extension filter.
TransportSettings ReadTransportSettings(const std::string& protocol, const std::string& extension,
                                        int32_t transportNumber);

// A class id with or without braces ("{...}" or the bare 36 characters).
bool ParseClsidString(const std::string& text, CLSID* clsid);

// The whole step of Load: reads the settings for *url and rewrites *url in place with the
// real transport, if one is configured. A text fits its buffer when it is shorter than the
// buffer (the terminator takes the last byte). A URL without ':', one without an 8-bit form
// (a lone surrogate), one whose 8-bit form does not fit kUrlBufferSize, or whose protocol
// does not fit kPartBufferSize gets no settings and keeps its text. An extension that does
// not fit is left out (the protocol's own settings still count). A rewrite whose result
// would not fit kUrlBufferSize is not made; the filter class ids still count.
TransportSettings ApplyTransportSettings(MmrWString* url, int32_t transportNumber);

}  // namespace mmr::src
