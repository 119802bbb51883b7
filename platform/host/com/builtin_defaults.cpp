#include "platform/host/com/builtin_defaults.h"

#include "platform/host/com/builtin_classes.h"
#include "platform/os/firewall.h"

namespace mmr::host {

void RegisterDefaultBuiltins() {
    RegisterBuiltinClass(CLSID_NetFwMgr, &mmr::os::CreateHostFirewallManager);
    RegisterBuiltinClass(CLSID_NetFwAuthorizedApplication,
                         &mmr::os::CreateHostAuthorizedApplication);
}

}  // namespace mmr::host
