// libMMRVDX-client.so: the FreeRDP 2 static channel add-in for MMRVDX. FreeRDP's callbacks
// only copy: incoming chunks go to the worker's bounded queue, outgoing messages are heap
// copies handed to pVirtualChannelWriteEx and freed when FreeRDP says it is done with them.
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>
#include <freerdp/svc.h>
#include <winpr/wtsapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rdp/addin/addin_core.h"

namespace {

// Ties the life of one MMRVDX channel to FreeRDP's callbacks. VirtualChannelEntryEx checks the
// options, registers the channel and hands over a Plugin pointer, which comes back as `user` in
// InitEvent and OpenEvent. CONNECTED reads the settings, opens the channel and starts the core;
// received chunks then go from OpenEvent into the core, and the core's messages come back through
// Write. DISCONNECTED stops the core before closing the channel; TERMINATED does the same and
// deletes the Plugin.
struct Plugin {
    CHANNEL_DEF def{};
    CHANNEL_ENTRY_POINTS_FREERDP_EX ep{};
    void* init_handle = nullptr;
    DWORD open_handle = 0;
    bool open = false;
    mmr::rdp::AddinSession session;  // from FreeRDP's settings
    std::vector<std::string> args;   // after the channel's name in /vc:MMRVDX,...
    std::unique_ptr<mmr::rdp::AddinCore> core;
    std::atomic<int> writes_in_flight{0};
};

void Log(const std::string& line) {
    std::fprintf(stderr, "MMRVDX add-in: %s\n", line.c_str());
}

// Runs on the core's threads. True means that FreeRDP accepted the message, not that it has gone
// out. A size above 32 bits is refused because the cast to ULONG would cut it short.
bool Write(Plugin* p, const uint8_t* data, size_t size) {
    if (!p->open || size > 0xFFFFFFFFu)
        return false;
    // FreeRDP keeps the pointer until WRITE_COMPLETE or WRITE_CANCELLED: one heap copy per
    // message, passed as the user data that comes back with that event.
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, data, size);
    // Counted before the call, since the completion event that counts it down could arrive before
    // the call returns.
    ++p->writes_in_flight;
    const UINT rc = p->ep.pVirtualChannelWriteEx(p->init_handle, p->open_handle, copy,
                                                 static_cast<ULONG>(size), copy);
    // A refused write brings no completion event, so the count and the copy are undone here.
    if (rc != CHANNEL_RC_OK) {
        --p->writes_in_flight;
        std::free(copy);
        Log("pVirtualChannelWriteEx failed: " + std::to_string(rc));
        return false;
    }
    return true;
}

VOID VCAPITYPE OpenEvent(LPVOID user, DWORD, UINT event, LPVOID data, UINT32 length, UINT32 total,
                         UINT32 flags) {
    auto* p = static_cast<Plugin*>(user);
    switch (event) {
        case CHANNEL_EVENT_DATA_RECEIVED:
            if (p->core == nullptr || (flags & CHANNEL_FLAG_SUSPEND) ||
                (flags & CHANNEL_FLAG_RESUME))
                return;
            // The worker's stream has no message boundaries: each chunk is passed on as it
            // comes, and `total` is not needed.
            (void)total;
            // Push copies the chunk, so `data` need not outlive this callback. After one refusal
            // the core refuses every later chunk too, even once its queue has drained.
            if (!p->core->Push(static_cast<const uint8_t*>(data), length))
                Log("incoming queue over its bound: the channel ends on this side");
            return;
        case CHANNEL_EVENT_WRITE_COMPLETE:
        case CHANNEL_EVENT_WRITE_CANCELLED:
            // For these events `data` is the user data Write passed, its heap copy, and not
            // received bytes.
            std::free(data);
            --p->writes_in_flight;
            return;
        default:
            return;
    }
}

void StartWorker(Plugin* p) {
    std::string error;
    // The lambda keeps a bare `p`, so the core must be stopped before the Plugin is deleted. If
    // the start fails, `core` stays null: the channel remains open and OpenEvent drops what
    // arrives.
    p->core = mmr::rdp::StartAddinCore(
        p->args, p->session, [p](const uint8_t* d, size_t n) { return Write(p, d, n); }, &error);
    if (!p->core)
        Log("the client core did not start: " + error);
}

// Stop joins the worker thread. The reset makes a second call do nothing, as when TERMINATED
// follows DISCONNECTED.
void StopWorker(Plugin* p) {
    if (p->core) {
        p->core->Stop();
        p->core.reset();
    }
}

VOID VCAPITYPE InitEvent(LPVOID user, LPVOID init_handle, UINT event, LPVOID, UINT) {
    auto* p = static_cast<Plugin*>(user);
    switch (event) {
        case CHANNEL_EVENT_CONNECTED: {
            // Must precede StartWorker, because the core takes its own copy of the session.
            if (p->ep.context != nullptr && p->ep.context->settings != nullptr) {
                rdpSettings* settings = p->ep.context->settings;
                const char* host = freerdp_settings_get_string(settings, FreeRDP_ServerHostname);
                if (host != nullptr)
                    p->session.server = host;
                // Where the presentation maps the server's video rectangle.
                p->session.desktop_width = static_cast<int32_t>(
                    freerdp_settings_get_uint32(settings, FreeRDP_DesktopWidth));
                p->session.desktop_height = static_cast<int32_t>(
                    freerdp_settings_get_uint32(settings, FreeRDP_DesktopHeight));
                p->session.smart_sizing = freerdp_settings_get_bool(settings, FreeRDP_SmartSizing);
            }
            const UINT rc =
                p->ep.pVirtualChannelOpenEx(init_handle, &p->open_handle, p->def.name, OpenEvent);
            if (rc != CHANNEL_RC_OK) {
                Log("pVirtualChannelOpenEx failed: " + std::to_string(rc));
                return;
            }
            // Set before the core starts: unless told to be plain, its worker sends a hello at
            // once from its own thread, and Write refuses while `open` is false.
            p->open = true;
            Log("channel open; server " + p->session.server);
            StartWorker(p);
            return;
        }
        case CHANNEL_EVENT_DISCONNECTED:
            // The worker goes first, so that it no longer calls Write when the handle is closed.
            StopWorker(p);
            if (p->open)
                p->ep.pVirtualChannelCloseEx(init_handle, p->open_handle);
            p->open = false;
            return;
        case CHANNEL_EVENT_TERMINATED:
            StopWorker(p);
            if (p->open)
                p->ep.pVirtualChannelCloseEx(init_handle, p->open_handle);
            p->open = false;
            delete p;
            return;
        default:
            return;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL VCAPITYPE
VirtualChannelEntryEx(PCHANNEL_ENTRY_POINTS_EX entry_points, PVOID init_handle) {
    auto* ep = reinterpret_cast<CHANNEL_ENTRY_POINTS_FREERDP_EX*>(entry_points);
    // The size test also covers the copy below, which reads the whole extended structure.
    if (ep == nullptr || ep->cbSize < sizeof(CHANNEL_ENTRY_POINTS_FREERDP_EX) ||
        ep->MagicNumber != FREERDP_CHANNEL_MAGIC_NUMBER) {
        Log("not loaded by FreeRDP 2 (entry points of another size or maker)");
        return FALSE;
    }
    auto p = std::make_unique<Plugin>();
    p->ep = *ep;
    p->init_handle = init_handle;
    std::snprintf(p->def.name, sizeof p->def.name, "MMRVDX");
    p->def.options = CHANNEL_OPTION_INITIALIZED | CHANNEL_OPTION_ENCRYPT_RDP;
    std::string error;
    // argv[0] is skipped as the channel's name: /vc:MMRVDX,log:a.txt leaves "log:a.txt", which the
    // core reads as --log a.txt.
    if (const auto* argv = static_cast<const ADDIN_ARGV*>(ep->pExtendedData))
        for (int i = 1; i < argv->argc; ++i)
            if (argv->argv[i] != nullptr)
                p->args.emplace_back(argv->argv[i]);
    // A bad option fails the load here, not at connect. Only the verdict is kept; StartAddinCore
    // parses the same strings again.
    if (!mmr::rdp::CheckAddinArgs(p->args, &error)) {
        Log("bad options: " + error);
        return FALSE;
    }
    Plugin* raw = p.get();
    const UINT rc = ep->pVirtualChannelInitEx(raw, nullptr, init_handle, &raw->def, 1,
                                              VIRTUAL_CHANNEL_VERSION_WIN2000, InitEvent);
    if (rc != CHANNEL_RC_OK) {
        Log("pVirtualChannelInitEx failed: " + std::to_string(rc));
        return FALSE;
    }
    p.release();  // freed on TERMINATED
    return TRUE;
}
