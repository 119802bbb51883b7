// The .reg text form of the registry store: "Windows Registry Editor Version 5.00", one
// [HKEY_...\path] section per key, "name"="text", "name"=dword:xxxxxxxx, "name"=hex:..,
// other types as hex(N):.., @ for the default value.
#pragma once

#include <string>
#include <string_view>

#include "platform/host/registry/reg_tree.h"

namespace mmr::host {

inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";

// Parses a whole file. On failure *error reads "line N: <what is wrong>" and *out is
// unspecified. [-KEY] and "name"=- remove what earlier lines made, as when a .reg file is
// imported.
bool ParseRegText(std::string_view text, RegTree* out, std::string* error);

// Writes every key (empty ones too, so they survive) in a form ParseRegText reads back to
// the same tree, bytes and types exact.
std::string FormatRegText(const RegTree& tree);

}  // namespace mmr::host
