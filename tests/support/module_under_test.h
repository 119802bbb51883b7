// The filters as a player's process meets them. The test links the module, so the copy the
// host COM run time loads through InprocServer32 is that one copy, and the test can still
// reach the module's test seams. The module registers itself, by its own DllRegisterServer,
// into the process's registry store.
#pragma once

class CTaviMMRFilter;

namespace mmr::test {

// Registers the host graph classes and then the module (whose firewall messages go to
// standard output). Fails the test when registration fails, when the registry names another
// module than the one linked, or when the class factory the run time hands out for a
// filter is not the module's.
void RegisterModuleForTesting();

// The renderer in the module's table entry of a session slot; nullptr when empty.
CTaviMMRFilter* RendererInSlot(int slot);

}  // namespace mmr::test
