// A private X display for a test: Xvfb started on a free display number (it picks one and
// tells it through -displayfd), ended with the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mmr::client::present {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    // false with the reason when Xvfb is missing or does not come up.
    bool Start(int width, int height, std::string* why);
    const std::string& name() const { return name_; }  // ":N"

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The root window's picture, 24-bit RGB rows.
struct Shot {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};
bool Screenshot(const std::string& display, Shot* shot);

}  // namespace mmr::client::present
