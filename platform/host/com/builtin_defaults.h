// The built-in classes the run time has from the start (the firewall stand-in). Internal.
#pragma once

namespace mmr::host {

// Registers them; called once, before the first class lookup.
void RegisterDefaultBuiltins();

}  // namespace mmr::host
