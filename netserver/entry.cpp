// The process-wide entry points: one server per process, created with the first session
// and deleted with the last, and the single-instance marker of the session.
#include <optional>

#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/trace.h"

namespace mmr {

int32_t g_interfaceUsers = 0;
MmrNetworkServerImpl* g_networkServer = nullptr;
// Holds the session's single-instance marker; null means this process has not taken it.
std::unique_ptr<os::SingleInstanceMarker> g_instanceMutex;
int32_t g_proxyCount = 0;
int32_t g_nextSessionId = 0;

namespace {

// A function-local static, built on first use, so it does not depend on the order in which globals
// are set up.
std::optional<MmrServerOptions>& TestOptions() {
    static std::optional<MmrServerOptions> options;
    return options;
}

// The caller must hold MmrInterfaceLock and must store the returned pointer in g_networkServer,
// since a newly built server is not stored here. Null means the marker could not be taken.
MmrNetworkServerImpl* GetInstance() {
    if (g_proxyCount == 0 && !g_instanceMutex) {
        int lastError = 0;
        g_instanceMutex = os::AcquireSingleInstanceMarker(&lastError);
        if (!g_instanceMutex) {
            MmrTrace("FAILED TO CREATE MMR NETWORK INSTANCE... mutex:%d, lastError:%d\n", 0,
                     lastError);
            return nullptr;
        }
        if (g_networkServer == nullptr) {
            MmrTrace("@@@@ CREATED NETWORK SERVER INSTANCE @@@\n");
            // Test options are read only at this point, so changing them does not affect a server
            // that already exists.
            return new MmrNetworkServerImpl(TestOptions().value_or(MmrServerOptions{}));
        }
    }
    return g_networkServer;
}

}  // namespace

std::mutex& MmrInterfaceLock() {
    // Never destroyed: a filter released during process exit may still take it.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// On a null return there is no server, and neither *result nor *sessionId has been written.
MmrNetworkServer* MmrCreateNetworkServerInterface(int32_t* sessionId, int32_t* result,
                                                  MmrProxyReply* reply) {
    MmrTrace("+MmrCreateNetworkServerInterface ...\n");
    std::unique_lock<std::mutex> lock(MmrInterfaceLock());
    if (g_proxyCount == 0 && g_networkServer == nullptr && g_interfaceUsers == 0)
        MmrTrace("InitializeCriticalSection called...\n");
    ++g_interfaceUsers;
    MmrNetworkServerImpl* server = GetInstance();
    if (server != nullptr) {
        g_networkServer = server;
        MmrTrace("Calling MmrInitializeProxy ...\n");
        *result = server->MmrInitializeProxy(sessionId, reply);
    }
    --g_interfaceUsers;
    MmrTrace("-MmrCreateNetworkServerInterface...\n");
    return server;
}

int32_t MmrDestroyNetworkServerInterface(int32_t sessionId) {
    MmrTrace("+MmrDestroyNetworkServerInterface...\n");
    std::unique_lock<std::mutex> lock(MmrInterfaceLock());
    ++g_interfaceUsers;
    if (g_networkServer != nullptr)
        g_networkServer->MmrDestroyProxy(sessionId);
    MmrSessionFiguresEnd(sessionId);
    // Looked at after MmrDestroyProxy has run. The delete happens under the interface lock, so a
    // create on another thread cannot pick up a server that is going away.
    if (g_proxyCount == 0 && g_networkServer != nullptr) {
        delete g_networkServer;
        g_networkServer = nullptr;
        if (--g_interfaceUsers == 0)
            MmrTrace("-MmrDestroyNetworkServerInterface...DELETING CRITICAL SECTION\n");
        return 0;
    }
    --g_interfaceUsers;
    MmrTrace("-MmrDestroyNetworkServerInterface...\n");
    return 0;
}

void MmrSetDefaultServerOptionsForTesting(const MmrServerOptions* options) {
    if (options != nullptr)
        TestOptions() = *options;
    else
        TestOptions().reset();
}

// Deletes the server whatever the session count, so pointers handed out earlier must not be used
// afterwards. The server goes before the marker, and the counters are cleared last, over anything
// its destructor did to them.
void MmrResetProcessStateForTesting() {
    std::lock_guard<std::mutex> lock(MmrInterfaceLock());
    delete g_networkServer;
    g_networkServer = nullptr;
    g_instanceMutex.reset();
    g_interfaceUsers = 0;
    g_proxyCount = 0;
    g_nextSessionId = 0;
    g_avPort.store(0);
}

}  // namespace mmr
