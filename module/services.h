// What the host module serves a program that loaded it, beside its filters: the client
// link's live figures and the seams the tests use. None of it is exported. A program asks
// the module's DllGetClassObject for kMmrModuleServices, with the same id as interface id,
// and is handed this table: no object and nothing to release; it lives as long as the module.
#pragma once

#include <cstdint>
#include <span>

#include "netserver/session_stats.h"
#include "platform/com/wintypes.h"
#include "renderer/pacing.h"

namespace mmr {
struct MmrServerOptions;
}  // namespace mmr

// {6D2C6E41-9B0F-4C55-9E53-7A1D0F2B8C31}
inline constexpr CLSID kMmrModuleServices = {
    0x6D2C6E41, 0x9B0F, 0x4C55, {0x9E, 0x53, 0x7A, 0x1D, 0x0F, 0x2B, 0x8C, 0x31}};

struct MmrModuleServices {
    uint32_t size;  // sizeof(MmrModuleServices) as the module was built
    // Players: the live sessions' figures (netserver/session_stats.h).
    int32_t (*querySessionFigures)(MmrSessionFigures* out, int32_t max);
    // Tests: the module's own test seams (netserver/process_state.h, renderer/pacing.h,
    // renderer/renderer_guids.h, the renderer's event callback).
    void (*resetProcessState)();
    void (*setDefaultServerOptions)(const mmr::MmrServerOptions* options);
    mmr::renderer::PacingSleepFunction (*setPacingSleep)(mmr::renderer::PacingSleepFunction);
    std::span<const GUID> (*forwardedVideoSubtypes)();
    int32_t (*rendererClientEvent)(int32_t messageId, const uint8_t* payload, int32_t length,
                                   int32_t sessionId);
    // The renderer's table entry of a session slot (g_rendererBySlot), nullptr when empty.
    void* (*rendererInSlot)(int slot);
};

namespace mmr::module {
// The module's table (services.cpp).
const MmrModuleServices& ModuleServices();
}  // namespace mmr::module
