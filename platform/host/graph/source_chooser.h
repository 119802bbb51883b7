// Which source filter the graph manager creates for a URL or a file name: the protocol's
// entries under HKEY_CLASSES_ROOT for URLs, the extension's source filter for plain paths
// and for URLs whose protocol names none, else the URL reader.
#pragma once

#include <string>

#include "platform/dshow/dshow.h"

namespace mmr::host {

// The protocol of a URL: the text before its first ':' when that is a URI scheme of two or
// more characters (a letter, then letters, digits, '+', '-' or '.'), so "C:\x" and plain
// paths have none. Empty when there is none.
std::string UrlProtocol(const std::string& url);
// The extension the protocol entries are looked up by: from the last '.' of the URL's last
// path segment (query and fragment left out), dot included; empty when there is none.
std::string UrlExtension(const std::string& url);

// For a URL whose protocol is not "file": HKEY_CLASSES_ROOT\<protocol>\Extensions, value
// named by the extension, then HKEY_CLASSES_ROOT\<protocol>, value "Source Filter"; each a
// class id in braces (text that is not one is skipped). Everything else, and a protocol
// without entries: HKEY_CLASSES_ROOT\Media Type\Extensions\<extension>, value "Source
// Filter", else CLSID_URLReader. E_INVALIDARG for a name that is not UTF-16 text.
HRESULT ChooseSourceFilter(LPCWSTR url, CLSID* clsid);

}  // namespace mmr::host
