// GUID text for the client's command line and log: the registry form
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (braces optional) or a four-character code that
// names the FOURCC media subtype XXXXXXXX-0000-0010-8000-00AA00389B71.
#pragma once

#include <string>

#include "platform/com/wintypes.h"

namespace mmr::client {

// false for anything that is neither form; *out is then unchanged.
bool ParseGuidText(const std::string& text, GUID* out);

// Upper-case registry form with braces.
std::string GuidToText(const GUID& guid);

}  // namespace mmr::client
