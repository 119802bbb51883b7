/*
 * Sends one command without payload and folds two results, the client's status and SendCmd's
 * outcome, into a single HRESULT.
 */
#include "netserver/simple_command.h"

namespace mmr {

namespace {
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
}

HRESULT SendSimpleCommand(MmrNetworkServer* server, int32_t sessionId, bool linkFailed,
                          int32_t commandId, uint32_t timeoutMs) {
    if (server == nullptr || linkFailed)
        return 0;
    const MmrCommand command(commandId, sessionId);
    MmrResult result;
    const int32_t outcome = server->SendCmd(&command, &result, timeoutMs);
    result.ReleasePayload();
    // A nonzero client status wins over whatever SendCmd itself returned.
    return result.status != 0 ? kEFail : static_cast<HRESULT>(outcome);
}

}  // namespace mmr
