// The module's five exports, and nothing else: DllGetClassObject and DllCanUnloadNow over
// the kit's table (g_Templates), DllMain, DllRegisterServer and DllUnregisterServer. The .def
// file gives them their ordinals on Windows; on the host a version script keeps every other
// symbol of the module its own (host_exports.map).
#include "module/module.h"
#include "platform/baseclasses/dllentry.h"
#include "platform/baseclasses/factory.h"

#ifdef _WIN32
#define MMR_EXPORT extern "C"
#else
#include "module/services.h"
#define MMR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

MMR_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    return DllEntryPoint(hInstance, dwReason, lpReserved);
}

MMR_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
#ifndef _WIN32
    // The host module's services for the program that loaded it (services.h).
    if (pv != nullptr && IsEqualCLSID(rClsID, kMmrModuleServices) &&
        IsEqualIID(riid, kMmrModuleServices)) {
        *pv = const_cast<MmrModuleServices*>(&mmr::module::ModuleServices());
        return S_OK;
    }
#endif
    return MmrDllGetClassObject(rClsID, riid, pv);
}

MMR_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return MmrDllCanUnloadNow();
}

MMR_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    return mmr::module::RegisterServer();
}

MMR_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return mmr::module::UnregisterServer();
}

#ifndef _WIN32
// The host loader calls no entry point: the module makes the process attach and detach
// calls itself when it is loaded and unloaded.
namespace {
__attribute__((constructor)) void ProcessAttach() {
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) void ProcessDetach() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}
}  // namespace
#endif
