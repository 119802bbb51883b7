/*
 * Carries out IFilterMapper2 calls on registration records kept in the registry. Registering turns
 * the caller's REGFILTER2 into a RegisteredFilter and writes it; unregistering deletes the record
 * under the same instance name. Both hold the object's lock for the registry change, while
 * enumeration takes no lock. Enumeration builds a FilterQuery, wraps each match in a moniker and
 * hands the monikers to a snapshot enumerator. Each moniker owns its record, so later registry
 * changes do not alter one that a caller already holds.
 */
#include "platform/host/graph/filter_mapper.h"

#include <atomic>
#include <new>
#include <vector>

#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/graph/host_interfaces.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/graph/snapshot_enum.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// A moniker that names one registered filter. It cannot be bound on the host; it answers
// IMoniker (IUnknown only) and IMmrFilterInfo.
class FilterMoniker final : public IMoniker, public IMmrFilterInfo {
public:
    explicit FilterMoniker(RegisteredFilter filter) : m_filter(std::move(filter)) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // IUnknown is answered through the IMoniker base each time, so that callers comparing
        // IUnknown pointers see one object, as COM identity requires.
        if (riid == IID_IUnknown || riid == IID_IMoniker)
            *ppv = static_cast<IMoniker*>(this);
        else if (riid == IID_IMmrFilterInfo)
            *ppv = static_cast<IMmrFilterInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because m_cRef is gone once the object has deleted
        // itself.
        ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP GetFilterClassID(CLSID* pClsid) override {
        CheckPointer(pClsid, E_POINTER);
        *pClsid = m_filter.clsid;
        return S_OK;
    }
    STDMETHODIMP GetMerit(DWORD* pMerit) override {
        CheckPointer(pMerit, E_POINTER);
        *pMerit = m_filter.merit;
        return S_OK;
    }
    // The caller owns the returned string and frees it with CoTaskMemFree. A name that does not
    // convert from UTF-8 is returned as an empty string, not as an error.
    STDMETHODIMP GetFriendlyName(LPWSTR* ppName) override {
        CheckPointer(ppName, E_POINTER);
        MmrWString wide;
        if (!MmrUtf8ToWide(m_filter.name, &wide))
            wide.clear();
        *ppName = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
        if (*ppName == nullptr)
            return E_OUTOFMEMORY;
        std::copy(wide.begin(), wide.end(), *ppName);
        (*ppName)[wide.size()] = 0;
        return S_OK;
    }

private:
    // Private, so that Release is the way to destroy a moniker and none can live on the stack.
    ~FilterMoniker() = default;
    const RegisteredFilter m_filter;
    // Starts at 1 for the creator; EnumMatchingFilters gives that reference up once the enumerator
    // has been made.
    std::atomic<ULONG> m_cRef{1};
};

// Yields the key name of a registration. A null or empty instance becomes the braced class id; any
// other must convert to non-empty UTF-8, or the result is false.
bool InstanceName(LPCOLESTR szInstance, REFCLSID clsid, std::string* out) {
    if (szInstance == nullptr || *szInstance == 0) {
        *out = MmrGuidToBracedString(clsid);
        return true;
    }
    return MmrWideToUtf8(MmrWStringView(szInstance), out) && !out->empty();
}

}  // namespace

CFilterMapper::CFilterMapper(LPUNKNOWN pUnk) : CUnknown(NAME("Filter Mapper"), pUnk) {}

STDMETHODIMP CFilterMapper::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFilterMapper2)
        return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CFilterMapper::CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit,
                                           LPCWSTR Description) {
    std::string text;
    if (Description != nullptr && !MmrWideToUtf8(MmrWStringView(Description), &text))
        return E_INVALIDARG;
    mmr::os::Registry& reg = mmr::os::GetRegistry();
    mmr::os::RegKey key = 0;
    LONG rc = reg.CreateKey(mmr::os::RegRoot::ClassesRoot,
                            "CLSID\\" + MmrGuidToBracedString(clsidCategory), &key);
    // Each step runs only if the one before it succeeded, so rc ends as the first error. A null
    // Description is stored as an empty FriendlyName.
    if (rc == mmr::os::kRegOk)
        rc = mmr::os::SetStringValue(reg, key, "FriendlyName", text);
    if (rc == mmr::os::kRegOk)
        rc = mmr::os::SetDwordValue(reg, key, "Merit", dwCategoryMerit);
    if (key != 0)
        reg.CloseKey(key);
    return rc == mmr::os::kRegOk ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

STDMETHODIMP CFilterMapper::UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                             REFCLSID Filter) {
    std::string instance;
    // Resolves a missing instance to the class id, the same default WriteRegistration applies, so
    // a filter registered without an instance is found again here.
    if (!InstanceName(szInstance, Filter, &instance))
        return E_INVALIDARG;
    CAutoLock hold(&m_lock);
    return DeleteRegistration(
        pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory, instance);
}

STDMETHODIMP CFilterMapper::RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                                           const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                           const REGFILTER2* prf2) {
    CheckPointer(prf2, E_POINTER);
    if (ppMoniker != nullptr)
        *ppMoniker = nullptr;
    std::string instance;
    // A missing instance stays empty here; WriteRegistration then uses the class id.
    if (szInstance != nullptr && *szInstance != 0 &&
        !InstanceName(szInstance, clsidFilter, &instance))
        return E_INVALIDARG;
    RegisteredFilter filter;
    HRESULT hr = RegistrationFromRegFilter2(clsidFilter, Name, *prf2, &filter);
    if (FAILED(hr))
        return hr;
    // Taken after the conversion, which touches no shared state. It covers the whole write,
    // because replacing a registration deletes the old key and then builds the new one.
    CAutoLock hold(&m_lock);
    hr = WriteRegistration(
        pclsidCategory != nullptr ? *pclsidCategory : CLSID_LegacyAmFilterCategory, instance,
        filter);
    if (FAILED(hr))
        MmrTrace("RegisterFilter %s: 0x%08X\n", MmrGuidToBracedString(clsidFilter).c_str(),
                 static_cast<unsigned>(hr));
    return hr;
}

STDMETHODIMP CFilterMapper::EnumMatchingFilters(
    IEnumMoniker** ppEnum, DWORD /*dwFlags*/, BOOL /*bExactMatch*/, DWORD dwMerit,
    BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes, const REGPINMEDIUM* /*pMedIn*/,
    const CLSID* /*pPinCategoryIn*/, BOOL /*bRender*/, BOOL bOutputNeeded, DWORD /*cOutputTypes*/,
    const GUID* /*pOutputTypes*/, const REGPINMEDIUM* /*pMedOut*/,
    const CLSID* /*pPinCategoryOut*/) {
    CheckPointer(ppEnum, E_POINTER);
    *ppEnum = nullptr;
    if (cInputTypes > 0 && pInputTypes == nullptr)
        return E_POINTER;
    // Bounds how far the caller's array is read: each type takes two GUIDs, so 1024 types are 2048
    // elements.
    if (cInputTypes > 1024)
        return E_INVALIDARG;
    FilterQuery query;
    query.minMerit = dwMerit;
    query.needInput = bInputNeeded != FALSE;
    query.needOutput = bOutputNeeded != FALSE;
    // Types come as flat pairs: with cInputTypes 2, elements 0 and 1 form the first type, 2 and 3
    // the second.
    for (DWORD i = 0; i < cInputTypes; ++i)
        query.inputTypes.push_back({pInputTypes[2 * i], pInputTypes[2 * i + 1]});
    std::vector<IMoniker*> monikers;
    HRESULT hr = S_OK;
    // The returned vector lives until the loop ends, so its records can be moved into the monikers
    // instead of copied.
    for (RegisteredFilter& f : FindMatchingFilters(query)) {
        IMoniker* m = new (std::nothrow) FilterMoniker(std::move(f));
        if (m == nullptr) {
            // Monikers made before the failure are still released by the loop at the end, which
            // destroys them as no enumerator was built.
            hr = E_OUTOFMEMORY;
            break;
        }
        monikers.push_back(m);
    }
    // No match is not a failure: the caller then gets S_OK and an enumerator over nothing.
    if (SUCCEEDED(hr)) {
        *ppEnum =
            new (std::nothrow) SnapshotEnum<IEnumMoniker, IMoniker>(IID_IEnumMoniker, monikers);
        hr = *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    for (IMoniker* m : monikers)
        m->Release();  // the enumerator holds its own references
    return hr;
}

HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    return QueryNewObject(new (std::nothrow) CFilterMapper(outer), S_OK, riid, ppv);
}

}  // namespace mmr::host
