// Class activation: built-in classes first, then InprocServer32 modules from the registry.
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/com/hresult.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/com/builtin_defaults.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// Strict weak ordering that lets a CLSID be a map key. It compares every field, because ids that
// differed only in a skipped field would share one entry; the order itself has no meaning.
struct ClsidLess {
    bool operator()(const CLSID& a, const CLSID& b) const {
        if (a.Data1 != b.Data1)
            return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2)
            return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3)
            return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i])
                return a.Data4[i] < b.Data4[i];
        }
        return false;
    }
};

struct Runtime {
    std::mutex lock;
    std::map<CLSID, BuiltinCreateFunction, ClsidLess> builtins;  // guarded by lock
    std::once_flag defaults;
    std::map<std::string, void*> modules;  // guarded by lock; dlopen handles, never closed
};

// The local static is initialised once even when several threads arrive together.
Runtime& Rt() {
    static Runtime* rt = new Runtime;  // outlives every static object that may create one
    return *rt;
}

// The caller must hold rt.lock. Removing an id that is not registered still returns S_OK.
HRESULT SetBuiltinLocked(Runtime& rt, REFCLSID clsid, BuiltinCreateFunction create) {
    if (IsEqualGUID(clsid, GUID_NULL))
        return E_INVALIDARG;
    if (create == nullptr)
        rt.builtins.erase(clsid);
    else
        rt.builtins[clsid] = create;
    return S_OK;
}

// The defaults go in before anything else is registered, so a program's own registration
// of one of their ids (a test's fake firewall, say) replaces the default and stays.
void EnsureDefaults(Runtime& rt) {
    // Threads that arrive during the first call wait until the defaults are in. The body takes
    // rt.lock, which is not recursive, so callers must not hold it. The callback uses
    // SetBuiltinLocked because RegisterBuiltinClass would enter this call_once again and deadlock.
    std::call_once(rt.defaults, [&rt] {
        std::lock_guard<std::mutex> g(rt.lock);
        RegisterDefaultBuiltins([&rt](REFCLSID clsid, BuiltinCreateFunction create) {
            SetBuiltinLocked(rt, clsid, create);
        });
    });
}

BuiltinCreateFunction FindBuiltin(REFCLSID clsid) {
    Runtime& rt = Rt();
    EnsureDefaults(rt);
    // The lock covers only the lookup. The function pointer is returned by value, so the create
    // function later runs unlocked and may itself create other classes.
    std::lock_guard<std::mutex> g(rt.lock);
    auto it = rt.builtins.find(clsid);
    return it == rt.builtins.end() ? nullptr : it->second;
}

// The class factory of a built-in class.
class BuiltinFactory final : public IClassFactory {
public:
    explicit BuiltinFactory(BuiltinCreateFunction create) : create_(create) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because refs_ no longer exists after the delete.
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregating outer object needs the inner non-delegating IUnknown, so a request for
        // another interface is refused before create_ runs.
        if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        return create_(outer, riid, ppv);
    }
    // Nothing to count: the run time does not unload servers.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    // Private, so that an instance can end only through Release.
    ~BuiltinFactory() = default;
    BuiltinCreateFunction const create_;
    // Starts at 1, the creator's own reference.
    std::atomic<ULONG> refs_{1};
};

// The InprocServer32 path of a class, or the HRESULT that says why there is none.
HRESULT FindServerPath(REFCLSID clsid, std::string* path) {
    using namespace mmr::os;
    const std::string key = "CLSID\\" + MmrGuidToBracedString(clsid) + "\\InprocServer32";
    Registry& reg = GetRegistry();
    RegKey k = 0;
    LONG rc = reg.OpenKey(RegRoot::ClassesRoot, key, &k);
    // A missing key means the class is unknown; other failures are reported as registry errors, so
    // a caller can tell the two apart.
    if (rc == kRegNotFound)
        return REGDB_E_CLASSNOTREG;
    if (rc != kRegOk)
        return REGDB_E_READREGDB;
    DWORD type = 0, size = 0;
    // The first query, without a buffer, asks for the size; the second fetches the data into a
    // string of that size.
    rc = reg.QueryValue(k, "", &type, nullptr, &size);
    std::string value(size, '\0');
    if (rc == kRegOk && size > 0)
        rc = reg.QueryValue(k, "", &type, reinterpret_cast<BYTE*>(value.data()), &size);
    // Closed before the results are examined, so none of the returns below leaks the key.
    reg.CloseKey(k);
    if (rc == kRegNotFound)
        return REGDB_E_CLASSNOTREG;
    if (rc != kRegOk || type != kRegSz)
        return REGDB_E_READREGDB;
    // Cuts the text at its first NUL: "/a.so" stored with its terminator arrives as 6 bytes and
    // becomes 5 characters. Without this the NUL would become part of the path and of the key in
    // the modules map.
    value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
    if (value.empty())
        return REGDB_E_CLASSNOTREG;
    *path = value;
    return S_OK;
}

// Loads (once) the module at `path` and returns its DllGetClassObject.
HRESULT ServerEntryPoint(const std::string& path, LPFNGETCLASSOBJECT* entry) {
    // Only absolute paths: a bare name would be looked up along the library search path,
    // where another file of that name could stand in for the registered module.
    if (path.empty() || path[0] != '/') {
        MmrTrace("COM: InprocServer32 path \"%s\" is not absolute\n", path.c_str());
        return CO_E_DLLNOTFOUND;
    }
    Runtime& rt = Rt();
    void* handle = nullptr;
    {
        // Held across dlopen so that two threads cannot both load and insert the same path. A
        // module's static initialisers therefore must not call CoCreateInstance or
        // RegisterBuiltinClass, which need this lock.
        std::lock_guard<std::mutex> g(rt.lock);
        auto it = rt.modules.find(path);
        if (it != rt.modules.end()) {
            handle = it->second;
        } else {
            // RTLD_NOW makes unresolved symbols fail here rather than in a later call. RTLD_LOCAL
            // keeps the modules' symbols apart, as each exports the same entry name.
            handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                // Read once into a local, because dlerror clears the message when it returns it.
                const char* why = dlerror();
                MmrTrace("COM: cannot load %s: %s\n", path.c_str(), why ? why : "?");
                return CO_E_DLLNOTFOUND;
            }
            // Only successful loads are remembered, so a path that failed is tried again on the
            // next request.
            rt.modules.emplace(path, handle);
        }
    }
    *entry = reinterpret_cast<LPFNGETCLASSOBJECT>(dlsym(handle, "DllGetClassObject"));
    if (*entry == nullptr) {
        MmrTrace("COM: %s has no DllGetClassObject\n", path.c_str());
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return S_OK;
}

}  // namespace

HRESULT RegisterBuiltinClass(REFCLSID clsid, BuiltinCreateFunction create) {
    Runtime& rt = Rt();
    // Has to come before the lock is taken, since EnsureDefaults locks it too.
    EnsureDefaults(rt);
    std::lock_guard<std::mutex> g(rt.lock);
    return SetBuiltinLocked(rt, clsid, create);
}

}  // namespace mmr::host

STDAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID /*pvReserved*/, REFIID riid,
                        LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Either in-process bit is enough, and both lead to the same lookup.
    if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0)
        return REGDB_E_CLASSNOTREG;  // the host has in-process servers only
    if (auto create = mmr::host::FindBuiltin(rclsid)) {
        auto* factory = new (std::nothrow) mmr::host::BuiltinFactory(create);
        if (factory == nullptr)
            return E_OUTOFMEMORY;
        HRESULT hr = factory->QueryInterface(riid, ppv);
        // Drops the creator's reference. After a successful QueryInterface the count goes from 2
        // to 1, the caller's; after a failed one it reaches 0 and the factory is deleted.
        factory->Release();
        return hr;
    }
    std::string path;
    HRESULT hr = mmr::host::FindServerPath(rclsid, &path);
    if (FAILED(hr))
        return hr;
    LPFNGETCLASSOBJECT entry = nullptr;
    hr = mmr::host::ServerEntryPoint(path, &entry);
    if (FAILED(hr))
        return hr;
    hr = entry(rclsid, riid, ppv);
    if (SUCCEEDED(hr) && *ppv == nullptr)
        hr = CLASS_E_CLASSNOTAVAILABLE;  // a module that says yes but hands out nothing
    // Keeps the rule that a failure leaves *ppv null, whatever the module wrote there.
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

STDAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                        LPVOID* ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is needed only for this one call, so it is released whether or not creation
    // succeeded.
    factory->Release();
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}
