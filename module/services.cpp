// The host module's table of services (services.h), filled from the product's own seams.
#include "module/services.h"

#include "netserver/process_state.h"
#include "renderer/mmrfilter.h"
#include "renderer/renderer_guids.h"

namespace mmr::module {
namespace {

void* RendererInSlot(int slot) {
    if (slot < 0 || slot >= kRendererSlots)
        return nullptr;
    return g_rendererBySlot[slot];
}

}  // namespace

const MmrModuleServices& ModuleServices() {
    static const MmrModuleServices services = {
        sizeof(MmrModuleServices),
        &MmrQuerySessionFigures,
        &mmr::MmrResetProcessStateForTesting,
        &mmr::MmrSetDefaultServerOptionsForTesting,
        &mmr::renderer::SetPacingSleepForTesting,
        &mmr::renderer::ForwardedVideoSubtypes,
        &CTaviMMRFilter::OnClientEvent,
        &RendererInSlot,
    };
    return services;
}

}  // namespace mmr::module
