// The built-in classes the run time has from the start (the firewall stand-in). Internal.
#pragma once

#include <functional>

#include "platform/host/com/builtin_classes.h"

namespace mmr::host {

// Hands each default class to `add`; called once, before any other registration or lookup.
void RegisterDefaultBuiltins(const std::function<void(REFCLSID, BuiltinCreateFunction)>& add);

}  // namespace mmr::host
