// The host COM run time (libmmr_host_com, one per process, shared by the program and every
// module it loads): CoInitialize/CoInitializeEx/CoUninitialize, and CoGetClassObject/
// CoCreateInstance (declared in platform/com/activation.h). A class id is resolved first
// among the built-in classes registered here, then through the registry:
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, whose default value is the absolute path of
// a module; the module is loaded once (and kept loaded) and its exported DllGetClassObject
// gives the class factory.
#pragma once

#include "platform/com/unknown.h"
#include "platform/os/registry.h"

namespace mmr::host {

// Creates an instance of a built-in class. With a non-null `outer` the object is created
// aggregated (riid is then IID_IUnknown, as the class factory has checked) and *ppv gets
// its non-delegating unknown. Returns E_OUTOFMEMORY, E_NOINTERFACE and the like on failure
// with *ppv null.
using BuiltinCreateFunction = HRESULT (*)(IUnknown* outer, REFIID riid, void** ppv);

// Makes `clsid` a class the run time creates itself, without reading the registry or
// loading a module; a built-in class wins over a registry entry of the same id. Registering
// an id again replaces its function; a null `create` removes the class. Thread-safe; call
// it before the first creation of the class (for example from the program's start-up or
// the set-up of the library that holds the class). E_INVALIDARG for GUID_NULL.
// The firewall stand-in (CLSID_NetFwMgr, CLSID_NetFwAuthorizedApplication) is built in
// from the start.
HRESULT RegisterBuiltinClass(REFCLSID clsid, BuiltinCreateFunction create);

// The registry the run time and its built-in classes read and write: by default the
// platform's (the .reg store at $MMR_REGISTRY); a test may hand it another (nullptr
// restores the default). The run time holds its own copy of the OS adapters, so
// mmr::os::SetRegistry in a program does not reach it; this does. Returns the previous one.
mmr::os::Registry* SetRuntimeRegistry(mmr::os::Registry* registry);

}  // namespace mmr::host
