/*
 * Finds this process's largest window on the X display and reports its place in root coordinates.
 * OpenClientWindow connects, picks the display's screen and hands the connection to the object it
 * returns, which keeps it until destroyed. Find asks the X server anew on each call, so nothing
 * about windows is cached between calls. A request that fails comes back as a null reply and
 * counts as a window that is not there. Without MMR_ADDIN_XCB the same function gives null and a
 * cause.
 */
#include "rdp/addin/client_window.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#ifdef MMR_ADDIN_XCB
#include <xcb/xcb.h>
#endif

namespace mmr::rdp {

#ifdef MMR_ADDIN_XCB
namespace {

// Owns one XCB reply, which the caller must release with free(). It is null when the request
// failed, so test it before using the arrow.
template <class T>
struct Reply {
    T* p = nullptr;
    explicit Reply(T* r) : p(r) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

class XcbClientWindow final : public ClientWindow {
public:
    // Takes over `c`: the destructor disconnects it. The atoms are looked up once here, since each
    // lookup is a round trip to the server.
    XcbClientWindow(xcb_connection_t* c, xcb_window_t root, std::string skip)
        : c_(c), root_(root), skip_(std::move(skip)) {
        pid_atom_ = Atom("_NET_WM_PID");
        net_name_ = Atom("_NET_WM_NAME");
    }
    ~XcbClientWindow() override { xcb_disconnect(c_); }

    ScreenArea Find() override {
        ScreenArea best;
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        if (!tree)
            return best;
        const xcb_window_t* kids = xcb_query_tree_children(tree.p);
        const int n = xcb_query_tree_children_length(tree.p);
        const uint32_t self = static_cast<uint32_t>(getpid());
        for (int i = 0; i < n; ++i) {
            const xcb_window_t w = kids[i];
            // Cardinal gives 0 for a window without a usable pid, which never equals getpid(), so
            // such windows are passed over.
            if (Cardinal(w, pid_atom_) != self || SkippedTitle(w))
                continue;
            Reply<xcb_get_window_attributes_reply_t> attrs(
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr));
            Reply<xcb_get_geometry_reply_t> geo(
                xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr));
            // The window's own origin (0,0) translated to the root gives its screen position; the
            // geometry's x and y are relative to the parent and are not used.
            Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
                c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr));
            if (!attrs || !geo || !at)
                continue;  // gone meanwhile
            ScreenArea a;
            a.found = true;
            a.mapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            a.x = at->dst_x;
            a.y = at->dst_y;
            a.width = geo->width;
            a.height = geo->height;
            // A mapped window first, then the larger: the desktop window, not a pop-up.
            const auto key = [](const ScreenArea& s) {
                // Pairs compare the flag first: a mapped 800x600 beats an unmapped 1920x1080. The
                // product is 64-bit because two 16-bit sizes can exceed int32_t.
                return std::make_pair(s.mapped, int64_t{s.width} * s.height);
            };
            if (!best.found || key(a) > key(best))
                best = a;
        }
        return best;
    }

private:
    xcb_atom_t Atom(const char* name) {
        // The 1 asks for an existing atom only, so the answer may be XCB_ATOM_NONE; both property
        // readers test for that.
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
        return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
    uint32_t Cardinal(xcb_window_t w, xcb_atom_t prop) {
        if (prop == XCB_ATOM_NONE)
            return 0;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, prop, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // A missing property or one of another type comes back without a 32-bit value, and gives 0
        // here.
        if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4)
            return 0;
        uint32_t v = 0;
        std::memcpy(&v, xcb_get_property_value(r.p), 4);
        return v;
    }
    bool SkippedTitle(xcb_window_t w) {
        // The first of the two properties that holds 8-bit text decides; the other is then not
        // read.
        for (xcb_atom_t prop : {net_name_, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
            if (prop == XCB_ATOM_NONE)
                continue;
            // The length counts 32-bit units: 64 of them fetch at most 256 bytes of title, enough
            // to compare a prefix.
            Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr));
            if (!r || r->format != 8)
                continue;
            const std::string title(static_cast<const char*>(xcb_get_property_value(r.p)),
                                    static_cast<size_t>(xcb_get_property_value_length(r.p)));
            // rfind from position 0 is a prefix test; an empty skip_ would match any title.
            return title.rfind(skip_, 0) == 0;
        }
        return false;
    }

    xcb_connection_t* const c_;
    const xcb_window_t root_;
    const std::string skip_;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
    xcb_atom_t net_name_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<ClientWindow> OpenClientWindow(const std::string& skip_title, std::string* why) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        *why = "no DISPLAY";
        return nullptr;
    }
    int screen_num = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
    // xcb_connect returns an object even on failure, and that object must still be disconnected.
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        *why = std::string("cannot connect to X display ") + display;
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // For DISPLAY ":0.1" screen_num is 1, so the iterator steps once; rem reaches 0 when the
    // display has fewer screens.
    for (int i = 0; i < screen_num && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        xcb_disconnect(c);
        *why = "the X display has no such screen";
        return nullptr;
    }
    return std::make_unique<XcbClientWindow>(c, it.data->root, skip_title);
}

#else

std::unique_ptr<ClientWindow> OpenClientWindow(const std::string&, std::string* why) {
    *why = "built without XCB (libxcb1-dev)";
    return nullptr;
}

#endif

}  // namespace mmr::rdp
