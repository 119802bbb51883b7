// The add-in's core as FreeRDP's side sees it, with no platform or client types: the
// embedded reference client with its worker thread. Options are mmr-client's, written
// either as "--log,FILE" or as "log:FILE" after /vc:MMRVDX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mmr::rdp {

class AddinCore {
public:
    virtual ~AddinCore() = default;
    // From FreeRDP's thread; never blocks. false when the incoming queue is over its bound.
    virtual bool Push(const uint8_t* data, size_t size) = 0;
    // Ends the worker and the core's connections and writes the log's summary.
    virtual void Stop() = 0;
};

// Checks the options; false with why in *error.
bool CheckAddinArgs(const std::vector<std::string>& args, std::string* error);

// What FreeRDP's settings say of the connection.
struct AddinSession {
    std::string server;  // the RDP server's host as the client dialled it
    int32_t desktop_width = 0, desktop_height = 0;
    bool smart_sizing = false;  // the desktop is scaled to the window
};

// `write` sends one message on the channel and must not block.
std::unique_ptr<AddinCore> StartAddinCore(const std::vector<std::string>& args,
                                          const AddinSession& session,
                                          std::function<bool(const uint8_t*, size_t)> write,
                                          std::string* error);

}  // namespace mmr::rdp
