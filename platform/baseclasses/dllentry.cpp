// Everything that reads the module's g_Templates, so code that only uses the kit's classes
// does not need a table.
#include "platform/baseclasses/dllentry.h"

#include "platform/baseclasses/factory.h"
#include "platform/baseclasses/setup.h"

HINSTANCE g_hInst = nullptr;
DWORD g_amPlatform = VER_PLATFORM_WIN32_WINDOWS;

namespace {

void CallInitRoutines(BOOL bLoading) {
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate& t = g_Templates[i];
        if (t.m_lpfnInit != nullptr)
            t.m_lpfnInit(bLoading, t.m_ClsID);
    }
}

DWORD ReadPlatformId() {
#ifdef _WIN32
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info))
        return VER_PLATFORM_WIN32_WINDOWS;
    return info.dwPlatformId;
#else
    return VER_PLATFORM_WIN32_NT;
#endif
}

}  // namespace

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
    switch (ulReason) {
        case DLL_PROCESS_ATTACH:
#ifdef _WIN32
            DisableThreadLibraryCalls(hInstance);
#endif
            g_hInst = hInstance;
            g_amPlatform = ReadPlatformId();
            CallInitRoutines(TRUE);
            break;
        case DLL_PROCESS_DETACH:
            CallInitRoutines(FALSE);
            break;
        default:
            break;
    }
    return TRUE;
}

// The two exports come in with the entry point, whichever archive holds them.
[[gnu::used]] static const void* const kDllExports[] = {
    reinterpret_cast<const void*>(&DllGetClassObject),
    reinterpret_cast<const void*>(&DllCanUnloadNow)};

HRESULT MmrDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
    return MmrGetClassObjectFromTable(g_Templates, g_cTemplates, rClsID, riid, pv);
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
    return mmr::kit::RegisterTemplates(g_Templates, g_cTemplates, bRegister);
}
