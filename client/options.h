// The mmr-client command line, parsed into a ClientConfig.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/config.h"

namespace mmr::client {

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// A front end's own options (the presentation's): the count of arguments the option at
// args[i] takes (1 or 2), 0 when it is not one of its own, -1 with the cause in *error.
using ExtraOptions =
    std::function<int(const std::vector<std::string>& args, size_t i, std::string* error)>;

// Command ids may be given as numbers or names (e.g. 14 or INITIALIZE_PROXY). `extra` is
// asked first about each option.
ParseOutcome ParseOptions(const std::vector<std::string>& args, ClientConfig* config,
                          std::string* error, const ExtraOptions& extra = {});

std::string UsageText();

}  // namespace mmr::client
