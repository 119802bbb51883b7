// The filters' way of sending a command without payload (STOP, PAUSE, BEGINFLUSH).
#pragma once

#include <cstdint>

#include "netserver/network_server.h"
#include "platform/com/wintypes.h"

namespace mmr {

// Sends {id, 0, sessionId, 0} and waits as timeoutMs says. 0 and nothing sent when there is
// no server or the filter has marked its link as failed; E_FAIL when the client's status is
// not 0; otherwise SendCmd's outcome (0, -1 or -14).
HRESULT SendSimpleCommand(MmrNetworkServer* server, int32_t sessionId, bool linkFailed,
                          int32_t commandId, uint32_t timeoutMs);

}  // namespace mmr
