// Self-registration: firewall entries, protocol entries, then the COM classes and filter
// registrations of the table. Only the last decides the result.
#include "module/firewall.h"
#include "module/module.h"

namespace mmr::module {

HRESULT RegisterServer() {
    UpdateFirewallExceptions(true);
    for (const ProtocolEntry& e : kProtocolEntries)
        RegisterProtocolSourceFilter(e.protocol, e.extension, kSourceClsid);
    return AMovieDllRegisterServer2(TRUE);
}

HRESULT UnregisterServer() {
    UpdateFirewallExceptions(false);
    for (const ProtocolEntry& e : kProtocolEntries)
        UnregisterProtocolSourceFilter(e.protocol, e.extension);
    return AMovieDllRegisterServer2(FALSE);
}

}  // namespace mmr::module
