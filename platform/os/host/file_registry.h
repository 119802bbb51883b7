// Host registry adapter over the .reg file store. The process's registry is one of these
// following $MMR_REGISTRY (else ~/.config/mmr/registry.reg); tests and tools may make their
// own over any file.
#pragma once

#include <memory>
#include <string>

#include "platform/os/registry.h"

namespace mmr::os {

// A registry kept in the .reg file at `path` (created on the first write).
std::unique_ptr<Registry> MakeFileRegistry(const std::string& path);

}  // namespace mmr::os
