// Entering the media players as authorised applications of the firewall's current profile
// at registration, and taking them out at unregistration. Every step prints its failure on
// standard output and nothing depends on the outcome.
#pragma once

#include "platform/com/wintypes.h"
#include "platform/os/firewall.h"

namespace mmr::module {

// The applications, in the order they are handled; the image names stay unexpanded.
struct FirewallApp {
    const WCHAR* imageFileName;
    const WCHAR* name;
};
extern const FirewallApp kFirewallApps[3];

// add: registration (true) or unregistration (false). Always 0.
int UpdateFirewallExceptions(bool add);

// The current profile in *profile (a counted reference) on success.
HRESULT WindowsFirewallInitialize(INetFwProfile** profile);
HRESULT WindowsFirewallAppIsEnabled(INetFwProfile* profile, const WCHAR* imageFileName,
                                    BOOL* enabled);
// add: authorise the application; otherwise remove it (only when it is enabled).
HRESULT WindowsFirewallAddApp(INetFwProfile* profile, const WCHAR* imageFileName, const WCHAR* name,
                              bool add);

}  // namespace mmr::module
