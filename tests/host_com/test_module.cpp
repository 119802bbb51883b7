// A small in-process server for the host COM run time's tests.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "platform/com/hresult.h"
#include "platform/os/module_info.h"
#include "platform/os/trace.h"
#include "tests/host_com/test_module.h"

namespace {

// Counts live TestObjects across the whole module: the constructor adds one and the destructor
// takes one away, so a test that reads zero through TestModuleObjects knows that its last Release
// really destroyed the object.
std::atomic<long> g_objects{0};

// Aggregatable object: the non-delegating unknown owns the count; IPersist forwards its
// IUnknown calls to the outer object when there is one.
class TestObject final : public IPersist {
public:
    // Without an outer object, outer_ points at the object's own inner_, so the forwarding methods
    // need no null test. A given outer is kept without AddRef, because it owns this object and a
    // counted reference back would keep both alive for good.
    explicit TestObject(IUnknown* outer) : outer_(outer != nullptr ? outer : &inner_) {
        ++g_objects;
    }

    IUnknown* InnerUnknown() { return &inner_; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return outer_->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return outer_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return outer_->Release(); }
    STDMETHODIMP GetClassID(CLSID* clsid) override {
        if (clsid == nullptr)
            return E_POINTER;
        *clsid = kTestModuleClsid;
        return S_OK;
    }

private:
    struct NonDelegating final : IUnknown {
        explicit NonDelegating(TestObject* o) : o_(o) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            if (ppv == nullptr)
                return E_POINTER;
            // IUnknown must yield this inner unknown, as it is the outer object's only handle on
            // the aggregated one. IPersist yields the outward face, whose IUnknown calls go to
            // outer_.
            if (IsEqualIID(riid, IID_IUnknown)) {
                *ppv = static_cast<IUnknown*>(this);
            } else if (IsEqualIID(riid, IID_IPersist)) {
                *ppv = static_cast<IPersist*>(o_);
            } else {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            // Counting through the returned pointer puts the reference where its Release will go:
            // on refs_ for the inner unknown, on the outer object for an aggregated IPersist.
            static_cast<IUnknown*>(*ppv)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
        STDMETHODIMP_(ULONG) Release() override {
            // The new count is copied first because refs_ lies inside the object that the delete
            // destroys.
            ULONG n = --refs_;
            if (n == 0)
                delete o_;
            return n;
        }
        TestObject* o_;
        // Starts at zero, so the creator must take a reference before anything else can release
        // one.
        std::atomic<ULONG> refs_{0};
    };

    ~TestObject() { --g_objects; }

    NonDelegating inner_{this};
    IUnknown* const outer_;
};

class Factory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            // No AddRef is needed on success, as the factory is static and its count is a
            // constant.
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // static object
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // An aggregating caller must ask for IUnknown. Any other interface would forward to the
        // outer object and leave nobody holding the inner unknown.
        if (outer != nullptr && !IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        auto* obj = new (std::nothrow) TestObject(outer);
        if (obj == nullptr)
            return E_OUTOFMEMORY;
        IUnknown* inner = obj->InnerUnknown();
        // A temporary reference spans the query. On success the count goes 1, 2, 1 and the caller
        // keeps the last one; on failure it goes 1, 0 and the Release deletes the object.
        inner->AddRef();
        HRESULT hr = inner->QueryInterface(riid, ppv);
        inner->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // kRefusedClsid ends here: it differs from the served class id in its last byte.
    if (!IsEqualCLSID(clsid, kTestModuleClsid))
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) long TestModuleObjects() {
    return g_objects.load();
}

extern "C" __attribute__((visibility("default"))) int TestModuleFileName(char* buf, int size) {
    std::string name;
    if (!mmr::os::GetModuleInfo().ModuleFileName(&name) || size <= 0)
        return 0;
    // Copies at most size - 1 characters, and the next line ends the text even when it was cut:
    // with size 4, "abcdef" becomes "abc".
    std::strncpy(buf, name.c_str(), static_cast<size_t>(size) - 1);
    buf[size - 1] = '\0';
    return 1;
}

extern "C" __attribute__((visibility("default"))) void TestModuleDebugOutput(const char* text) {
    mmr::os::DebugOutput(text);
}
