// The client link's own figures for the session being played (bytes and packets sent, time
// blocked in sends, command round trips, dropped samples), read live from the filter
// module this process loaded.
#pragma once

#include <string>

#include "netserver/session_stats.h"

namespace mmr::play {

class LinkFigures {
public:
    // Finds the figures in the module's services (module/services.h); Available() is false when it
    // has none.
    explicit LinkFigures(const std::string& module_path);
    bool Available() const { return query_ != nullptr; }
    // The first live session's figures; false when there is none.
    bool Read(MmrSessionFigures* out) const;

private:
    using Query = int32_t (*)(MmrSessionFigures*, int32_t);
    Query query_ = nullptr;
};

}  // namespace mmr::play
