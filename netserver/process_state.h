// The process-wide state of the client link: one server per process, its session counters,
// the single-instance marker and the AV port. The counters change only under the interface
// lock taken by the two entry points (or in a test that drives one instance alone).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/os/single_instance.h"

namespace mmr {

class MmrNetworkServerImpl;
struct MmrServerOptions;

extern int32_t g_interfaceUsers;
extern MmrNetworkServerImpl* g_networkServer;
extern std::unique_ptr<os::SingleInstanceMarker> g_instanceMutex;
extern int32_t g_proxyCount;
extern int32_t g_nextSessionId;

// Port of the AV listening socket: 0 until the first MmrConnectSocket; never reset.
extern std::atomic<int32_t> g_avPort;
// The host's address as CONNECT_SOCKET announces it, NUL-terminated.
extern char g_hostAddress[32];

// The interface lock. It is created on first use by the language's thread-safe static
// initialisation and never destroyed, so a first create and a last destroy racing on two
// threads can neither both create it nor use it while it is deleted.
std::mutex& MmrInterfaceLock();

// Test seams. Entry-point tests run the process-wide functions over these options instead
// of the platform's; the reset puts every process-wide value back to its start.
void MmrSetDefaultServerOptionsForTesting(const MmrServerOptions* options);
void MmrResetProcessStateForTesting();

}  // namespace mmr
