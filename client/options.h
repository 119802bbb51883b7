// The mmr-client command line, parsed into a ClientConfig.
#pragma once

#include <string>
#include <vector>

#include "client/config.h"

namespace mmr::client {

enum class ParseOutcome { kRun, kHelp, kVersion, kError };

// Command ids may be given as numbers or names (e.g. 14 or INITIALIZE_PROXY).
ParseOutcome ParseOptions(const std::vector<std::string>& args, ClientConfig* config,
                          std::string* error);

std::string UsageText();

}  // namespace mmr::client
