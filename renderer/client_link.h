// The renderer's hold on its network server: the server pointer and session id, read by the
// control, streaming and window threads, and withdrawn by whichever of them closes the link.
// Every call into the server runs inside a Use; Withdraw waits until the calls in progress
// have returned, so the session is never destroyed under a thread that is still using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "netserver/network_server.h"

namespace mmr::renderer {

class ClientLink {
public:
    // A scoped use of the server: the server cannot be withdrawn while one is alive. Never
    // take a filter lock, or withdraw the link, while holding one.
    class Use {
    public:
        explicit Use(ClientLink& link) : m_lock(link.m_mutex), m_server(link.m_server) {}
        explicit operator bool() const { return m_server != nullptr; }
        MmrNetworkServer* operator->() const { return m_server; }
        MmrNetworkServer* get() const { return m_server; }

    private:
        std::shared_lock<std::shared_mutex> m_lock;
        MmrNetworkServer* m_server;
    };

    // Whether a server is held now (it may be gone by the time the caller acts: use a Use).
    bool Present() const { return m_present.load(std::memory_order_acquire); }

    void Publish(MmrNetworkServer* server) {
        std::unique_lock<std::shared_mutex> hold(m_mutex);
        m_server = server;
        m_present.store(server != nullptr, std::memory_order_release);
    }

    // Takes the server away once no Use is alive; the caller then ends the session.
    MmrNetworkServer* Withdraw() {
        std::unique_lock<std::shared_mutex> hold(m_mutex);
        MmrNetworkServer* old = m_server;
        m_server = nullptr;
        m_present.store(false, std::memory_order_release);
        return old;
    }

private:
    mutable std::shared_mutex m_mutex;
    MmrNetworkServer* m_server = nullptr;  // guarded by m_mutex
    std::atomic<bool> m_present{false};
};

}  // namespace mmr::renderer
