// Self-registration: firewall entries, protocol entries, then the COM classes and filter
// registrations of the table. Only the last decides the result.
#include "module/firewall.h"
#include "module/module.h"
#include "platform/baseclasses/setup.h"
#include "srcfilter/src_filter.h"
#include "srcfilter/src_setup.h"

namespace mmr::module {

HRESULT RegisterServer() {
    UpdateFirewallExceptions(true);
    for (const src::ProtocolEntry& e : src::kSrcProtocolEntries)
        RegisterProtocolSourceFilter(e.protocol, e.extension, CLSID_TaviMMRSrcFilter);
    return AMovieDllRegisterServer2(TRUE);
}

HRESULT UnregisterServer() {
    UpdateFirewallExceptions(false);
    for (const src::ProtocolEntry& e : src::kSrcProtocolEntries)
        UnregisterProtocolSourceFilter(e.protocol, e.extension);
    return AMovieDllRegisterServer2(FALSE);
}

}  // namespace mmr::module
