// The module's exports. DllGetClassObject and DllCanUnloadNow come with the kit, over
// g_Templates; the .def file gives all five their ordinals on Windows.
#include "module/module.h"
#include "platform/baseclasses/dllentry.h"

#ifdef _WIN32
#define MMR_EXPORT extern "C"
#else
#define MMR_EXPORT extern "C" __attribute__((visibility("default")))
#endif

MMR_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
    return DllEntryPoint(hInstance, dwReason, lpReserved);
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
