// The host COM run time (libmmr_host_com, one per process, shared by the program and every
// module it loads): CoInitialize/CoInitializeEx/CoUninitialize, and CoGetClassObject/
// CoCreateInstance (declared in platform/com/activation.h). A class id is resolved first
// among the built-in classes registered here, then through the registry:
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, whose default value is the absolute path of
// a module; the module is loaded once (and kept loaded) and its exported DllGetClassObject
// gives the class factory. The registry is the process's (mmr::os::GetRegistry: a test's
// SetRegistry reaches the run time too).
#pragma once

#include "platform/com/unknown.h"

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

}  // namespace mmr::host
