/*
 * Runs an Xvfb server as a child process and reads its screen back as RGB bytes. Start passes the
 * child one end of a pipe, reads the display number from the other and builds the name that
 * clients connect to. The destructor ends the child through the stored pid. Screenshot keeps
 * nothing between calls: it opens its own connection to whichever display it is given.
 */
#include "tests/client_present/xvfb_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mmr::client::present {

XvfbDisplay::~XvfbDisplay() {
    // The pid is -1 before a start and after a failed fork, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool XvfbDisplay::Start(int width, int height, std::string* why) {
    std::string xvfb;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        // There is no break, so /usr/local/bin wins when both directories have one.
        if (std::filesystem::exists(std::string(dir) + "/Xvfb"))
            xvfb = std::string(dir) + "/Xvfb";
    }
    if (xvfb.empty()) {
        *why = "Xvfb is not installed";
        return false;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        *why = "pipe failed";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        // A black root (-br) means that lit pixels come from a window. With -noreset the server
        // does not start over when its last client, perhaps a Screenshot, disconnects.
        const char* argv[] = {xvfb.c_str(), "-displayfd",   fd.c_str(), "-screen",
                              "0",          screen.c_str(), "-br",      "-nolisten",
                              "tcp",        "-noreset",     nullptr};
        ::execv(argv[0], const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // Xvfb writes the number and a newline once it accepts clients.
    while (::poll(&p, 1, 10000) > 0) {
        char c = 0;
        // If the child exits early, or exec fails, its write end closes and read returns 0, which
        // leaves number empty.
        if (::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        *why = "Xvfb did not come up";
        return false;
    }
    name_ = ":" + number;
    return true;
}

bool Screenshot(const std::string& display, Shot* shot) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr)
        return false;
    XWindowAttributes a{};
    const Window root = DefaultRootWindow(d);
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img != nullptr) {
        shot->width = a.width;
        shot->height = a.height;
        shot->rgb.resize(static_cast<size_t>(a.width) * a.height * 3);
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(img, x, y);
                uint8_t* o = &shot->rgb[(static_cast<size_t>(y) * a.width + x) * 3];
                // The shifts fit the usual 24-bit layout with red on top: pixel 0x28A0C8 gives 40,
                // 160, 200.
                o[0] = static_cast<uint8_t>((p & img->red_mask) >> 16);
                o[1] = static_cast<uint8_t>((p & img->green_mask) >> 8);
                o[2] = static_cast<uint8_t>(p & img->blue_mask);
            }
        }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return img != nullptr;
}

}  // namespace mmr::client::present
