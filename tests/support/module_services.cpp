// The module's test seams under the names the tests call, for a test that links the module:
// the module exports only its entry points, so each name here goes through the module's
// services (module/services.h), found through its own DllGetClassObject.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "module/services.h"
#include "netserver/process_state.h"
#include "renderer/mmrfilter.h"
#include "renderer/renderer_guids.h"
#include "srcfilter/src_filter.h"
#include "tests/support/module_under_test.h"

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer();

namespace {

const MmrModuleServices& Services() {
    static const MmrModuleServices* services = [] {
        // The module this test links: the one that holds its DllRegisterServer.
        Dl_info info{};
        void* module = nullptr;
        if (dladdr(reinterpret_cast<const void*>(&DllRegisterServer), &info) != 0)
            module = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
        auto get = module != nullptr
                       ? reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"))
                       : nullptr;
        void* table = nullptr;
        if (get == nullptr || get(kMmrModuleServices, kMmrModuleServices, &table) != S_OK ||
            table == nullptr ||
            static_cast<const MmrModuleServices*>(table)->size != sizeof(MmrModuleServices)) {
            std::fprintf(stderr, "the linked module serves no test seams\n");
            std::abort();
        }
        return static_cast<const MmrModuleServices*>(table);
    }();
    return *services;
}

}  // namespace

// The class ids the tests name, as the module registers them.
const CLSID CLSID_TaviMMRFilter = {
    0xB0C6FB96, 0x27D5, 0x4EDF, {0x84, 0xDA, 0x55, 0xB4, 0x83, 0x18, 0x9C, 0x94}};
extern "C" const CLSID CLSID_TaviMMRSrcFilter = {
    0xCA5D5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5F, 0x95, 0x71}};
const GUID MEDIASUBTYPE_MMRJPEG = {
    0x4E497FB3, 0x3D78, 0x45EF, {0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80}};

namespace mmr {

void MmrResetProcessStateForTesting() {
    Services().resetProcessState();
}

void MmrSetDefaultServerOptionsForTesting(const MmrServerOptions* options) {
    Services().setDefaultServerOptions(options);
}

}  // namespace mmr

namespace mmr::renderer {

PacingSleepFunction SetPacingSleepForTesting(PacingSleepFunction sleep) {
    return Services().setPacingSleep(sleep);
}

std::span<const GUID> ForwardedVideoSubtypes() {
    return Services().forwardedVideoSubtypes();
}

}  // namespace mmr::renderer

namespace mmr::test {

CTaviMMRFilter* RendererInSlot(int slot) {
    return static_cast<CTaviMMRFilter*>(Services().rendererInSlot(slot));
}

}  // namespace mmr::test

int32_t CTaviMMRFilter::OnClientEvent(int32_t messageId, const uint8_t* payload, int32_t length,
                                      int32_t sessionId) {
    return Services().rendererClientEvent(messageId, payload, length, sessionId);
}
