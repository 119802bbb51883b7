// The single-instance marker: at most one process of a terminal-services session holds the
// client link. Windows: the named mutex "Local\MMRNetworkSingleInstance"; host: an flock on
// <channel dir>/MMRNetworkSingleInstance.lock.
#pragma once

#include <memory>

namespace mmr::os {

class SingleInstanceMarker {
public:
    virtual ~SingleInstanceMarker() = default;  // releases the marker
};

// Takes the session's marker; nullptr when another process of the session holds it or it
// cannot be made (*last_error then holds the platform's error code, 0 if none).
std::unique_ptr<SingleInstanceMarker> AcquireSingleInstanceMarker(int* last_error);

}  // namespace mmr::os
