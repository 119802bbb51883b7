// The module's entry point support: DllEntryPoint (what the module's DllMain hands every call
// to), the module instance and the platform id it records, and the COM exports over the table.
#pragma once

#include "platform/com/wintypes.h"

#ifndef _WIN32
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#endif

// The module instance, kept at process attach.
extern HINSTANCE g_hInst;
// The platform id from the OS version (VER_PLATFORM_WIN32_WINDOWS when it cannot be read;
// VER_PLATFORM_WIN32_NT on the host).
extern DWORD g_amPlatform;

// Process attach: turns off thread notifications (Windows), keeps the instance and the
// platform id and calls each template's init routine with TRUE; process detach calls them
// with FALSE. Always TRUE.
extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

// The module's COM exports, as the kit supplies them: DllGetClassObject over g_Templates
// (MmrDllGetClassObject) and DllCanUnloadNow (MmrDllCanUnloadNow). The module lists them
// among its exports and defines neither.
STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
STDAPI DllCanUnloadNow();
