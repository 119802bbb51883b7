// Where this process's RDP window (xfreerdp's desktop window) is on its X display, found
// through a connection of our own (XCB, whose errors come back per request: no process-wide
// error handler taken from the host).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mmr::rdp {

struct ScreenArea {
    bool found = false;   // a window of this process was found
    bool mapped = false;  // and is on the screen
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenArea&) const = default;
};

class ClientWindow {
public:
    virtual ~ClientWindow() = default;
    // The largest top-level window of this process whose title does not start with
    // `skip_title` (the presentation's own windows), each time it is asked.
    virtual ScreenArea Find() = 0;
};

// Null with the cause when there is no X display to ask (or no XCB in this build).
std::unique_ptr<ClientWindow> OpenClientWindow(const std::string& skip_title, std::string* why);

}  // namespace mmr::rdp
