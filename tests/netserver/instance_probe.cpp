// A second player process of the same session: asks for the client link and reports by
// its exit code whether it got a server (11) or not (10).
#include "netserver/network_server.h"

int main() {
    int32_t sessionId = -1;
    int32_t result = 12345;
    mmr::MmrProxyReply reply;
    mmr::MmrNetworkServer* server =
        mmr::MmrCreateNetworkServerInterface(&sessionId, &result, &reply);
    if (server == nullptr)
        return 10;
    mmr::MmrDestroyNetworkServerInterface(sessionId);
    return 11;
}
