// What a module built on the kit relies on: a factory table of WINAPI creation functions,
// the COM exports DllGetClassObject and DllCanUnloadNow supplied by the kit, aggregated
// creation of a filter, a creation function's refusal reaching the caller, and an entry
// point that copes with templates without an init routine.
#include "tests/baseclasses_contract/fixture.h"

namespace contract {
namespace {

// {6C2F4E10-0B7E-4C55-9E0B-2A6F1D8E4C01} to ...4C03
constexpr CLSID kMadeFilter = {
    0x6c2f4e10, 0x0b7e, 0x4c55, {0x9e, 0x0b, 0x2a, 0x6f, 0x1d, 0x8e, 0x4c, 0x01}};
constexpr CLSID kRefusedFilter = {
    0x6c2f4e10, 0x0b7e, 0x4c55, {0x9e, 0x0b, 0x2a, 0x6f, 0x1d, 0x8e, 0x4c, 0x02}};
constexpr CLSID kForeignFilter = {
    0x6c2f4e10, 0x0b7e, 0x4c55, {0x9e, 0x0b, 0x2a, 0x6f, 0x1d, 0x8e, 0x4c, 0x03}};

class PinlessFilter : public CBaseFilter {
public:
    explicit PinlessFilter(LPUNKNOWN outer) : CBaseFilter(nullptr, outer, &m_lock, kMadeFilter) {}
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }

private:
    CCritSec m_lock;
};

CUnknown* WINAPI CreatePinless(LPUNKNOWN outer, HRESULT* phr) {
    auto* filter = new (std::nothrow) PinlessFilter(outer);
    if (filter == nullptr)
        *phr = E_OUTOFMEMORY;
    return filter;
}

// Refuses, as a filter does on a desktop or in a process it cannot serve.
CUnknown* WINAPI CreateRefused(LPUNKNOWN, HRESULT* phr) {
    *phr = E_OUTOFMEMORY;
    return nullptr;
}

// Hands back an object of another make in place of its own, as a source filter that falls
// back to the system's reader does: an IBaseFilter holding the one reference its creator
// gave it. The factory reaches it through the first three slots, which IBaseFilter shares
// with the non-delegating unknown.
IBaseFilter* g_foreign = nullptr;
CUnknown* WINAPI CreateForeign(LPUNKNOWN, HRESULT* phr) {
    g_foreign = new PinlessFilter(nullptr);
    g_foreign->AddRef();
    *phr = S_OK;
    return reinterpret_cast<CUnknown*>(g_foreign);
}

// An outer object that hands IBaseFilter out from the filter it aggregates.
class Outer : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner != nullptr ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    IUnknown* inner = nullptr;
    std::atomic<ULONG> refs{1};
};

IClassFactory* FactoryFor(const CLSID& clsid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    return factory;
}

class ModuleContract : public ContractTest {};

TEST_F(ModuleContract, ExportsServeTheTableAndTrackWhatIsAlive) {
    ASSERT_EQ(DllCanUnloadNow(), S_OK);
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(GUID_NULL, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);

    IClassFactory* factory = FactoryFor(kMadeFilter);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a held factory keeps the module";
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    factory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a live filter keeps the module";
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kMadeFilter));
    EXPECT_EQ(filter->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    factory = FactoryFor(kRefusedFilter);
    ASSERT_NE(factory, nullptr);
    pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, &pv), E_OUTOFMEMORY);
    EXPECT_EQ(pv, nullptr);
    factory->Release();

    EXPECT_TRUE(DllEntryPoint(reinterpret_cast<HINSTANCE>(0x1000), DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hInst, reinterpret_cast<HINSTANCE>(0x1000));
    EXPECT_TRUE(DllEntryPoint(reinterpret_cast<HINSTANCE>(0x1000), DLL_PROCESS_DETACH, nullptr));
}

TEST_F(ModuleContract, CreationMayHandBackAnObjectOfAnotherMake) {
    IClassFactory* factory = FactoryFor(kForeignFilter);
    ASSERT_NE(factory, nullptr);
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)),
              S_OK);
    factory->Release();
    EXPECT_EQ(filter, g_foreign);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, kMadeFilter));
    EXPECT_EQ(filter->Release(), 1u) << "the creator's own reference is still held";
    EXPECT_EQ(g_foreign->Release(), 0u);
}

TEST_F(ModuleContract, AggregatedFilterAnswersThroughItsOuterObject) {
    IClassFactory* factory = FactoryFor(kMadeFilter);
    ASSERT_NE(factory, nullptr);
    Outer outer;
    void* pv = nullptr;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IBaseFilter, &pv), E_NOINTERFACE)
        << "an outer object may ask only for the inner unknown";
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, &pv), S_OK);
    factory->Release();
    outer.inner = static_cast<IUnknown*>(pv);

    IBaseFilter* filter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "references on the filter count on the outer object";
    IUnknown* identity = nullptr;
    ASSERT_EQ(filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();
    filter->Release();
    EXPECT_EQ(outer.inner->Release(), 0u);
}

}  // namespace
}  // namespace contract

// The module's table, as a module writes it: no entry has an init routine.
CFactoryTemplate g_Templates[] = {
    {MMR_WIDE("Made filter"), &contract::kMadeFilter, contract::CreatePinless, nullptr, nullptr},
    {MMR_WIDE("Refused filter"), &contract::kRefusedFilter, contract::CreateRefused, nullptr,
     nullptr},
    {MMR_WIDE("Foreign filter"), &contract::kForeignFilter, contract::CreateForeign, nullptr,
     nullptr},
};
int g_cTemplates = 3;
