// The session's client address as the terminal server reports it (WTSClientAddress).
#include <windows.h>
#include <wtsapi32.h>

#include <string>

#include "platform/os/client_address.h"

namespace mmr::os {

// Asks the terminal server for this session's client address and has ParseWtsClientAddress turn
// the reply into *out; on false, *why tells a failed query from a reply that could not be parsed.
bool SessionClientAddress(IpAddress* out, std::string* why) {
    LPSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                     WTSClientAddress, &buffer, &bytes) ||
        buffer == nullptr) {
        *why = "the terminal server gives no client address (error " +
               std::to_string(GetLastError()) + ")";
        return false;
    }
    const bool ok = ParseWtsClientAddress(reinterpret_cast<const uint8_t*>(buffer), bytes, out);
    if (!ok) {
        // A reply shorter than four bytes is reported as family 0, so the read stays inside the
        // buffer.
        const DWORD family = bytes >= sizeof(DWORD) ? *reinterpret_cast<const DWORD*>(buffer) : 0;
        *why = "the session's client address is of no IP family (" + std::to_string(family) + ")";
    }
    WTSFreeMemory(buffer);
    return ok;
}

}  // namespace mmr::os
