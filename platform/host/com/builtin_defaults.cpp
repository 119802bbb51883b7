/*
 * Pairs the two firewall class ids with their create functions in mmr::os and hands them to `add`.
 */
#include "platform/host/com/builtin_defaults.h"

#include "platform/os/firewall.h"

namespace mmr::host {

void RegisterDefaultBuiltins(const std::function<void(REFCLSID, BuiltinCreateFunction)>& add) {
    add(CLSID_NetFwMgr, &mmr::os::CreateHostFirewallManager);
    add(CLSID_NetFwAuthorizedApplication, &mmr::os::CreateHostAuthorizedApplication);
}

}  // namespace mmr::host
