// Class factories over the module's table, DllCanUnloadNow's object counts and the entry
// point's init routines.
#include "platform/baseclasses/factory.h"

#include <gtest/gtest.h>

#include "platform/baseclasses/dllentry.h"
#include "tests/baseclasses_kit/module_table.h"

namespace {

using kit_test::CLSID_TestGadget;
using kit_test::CLSID_TestWidget;

const CLSID kUnknownClass = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// Returns a counted reference that the caller must release. A failure is recorded without stopping
// the test, so the result can be null.
IClassFactory* GetFactory(REFCLSID clsid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(MmrDllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    return factory;
}

// An outer object that counts the references its aggregated part passes on.
struct CountingOuter : IUnknown {
    // Lives on the stack and starts with one reference of its own; Release just counts down and
    // does not delete.
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(ClassObject, ServesOnlyFactoryInterfacesForKnownClasses) {
    struct {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_TestWidget, &IID_IClassFactory, S_OK},
        {&CLSID_TestGadget, &IID_IUnknown, S_OK},
        {&CLSID_TestWidget, &IID_IDispatch, E_NOINTERFACE},
        {&kUnknownClass, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    for (const auto& c : cases) {
        // Starts as a non-null dummy, so a null afterwards proves that the failing call cleared
        // the output pointer.
        void* pv = reinterpret_cast<void*>(1);
        EXPECT_EQ(MmrDllGetClassObject(*c.clsid, *c.iid, &pv), c.expected);
        EXPECT_EQ(pv == nullptr, FAILED(c.expected));
        // A factory left unreleased here would make the unload test, which runs in the same
        // process, fail at its first check.
        if (pv != nullptr)
            static_cast<IUnknown*>(pv)->Release();
    }
    EXPECT_EQ(MmrDllGetClassObject(CLSID_TestWidget, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(ClassFactory, CreatesAndRefusesAsDocumented) {
    const LONG objectsBefore = CBaseObject::ObjectsActive();
    IClassFactory* factory = GetFactory(CLSID_TestWidget);
    ASSERT_NE(factory, nullptr);

    // Plain creation: the object answers the asked interface.
    IPersist* persist = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&persist)),
              S_OK);
    CLSID id{};
    EXPECT_EQ(persist->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_TestWidget);
    EXPECT_EQ(persist->Release(), 0u);

    // Aggregation asks for IUnknown only; anything else is refused before creating.
    CountingOuter outer;
    // Taken before the refused call, so an unchanged counter shows that no widget was built and
    // then thrown away.
    const int created = kit_test::g_widgetsCreated;
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IPersist, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(kit_test::g_widgetsCreated, created);

    // Aggregated: the inner unknown keeps its own count, its interfaces count on the outer.
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)),
              S_OK);
    // Creating the aggregated object leaves no lasting reference on the outer, which would
    // otherwise form a cycle that keeps both alive.
    EXPECT_EQ(outer.refs, 1);
    // The inner unknown answers this itself, but the reference it hands out is counted on the
    // outer: 1 becomes 2, and releasing persist brings it back to 1.
    ASSERT_EQ(inner->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(outer.refs, 2);
    persist->Release();
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(inner->Release(), 0u);

    // An interface the object lacks: refused, and the object is gone again.
    const int destroyed = kit_test::g_widgetsDestroyed;
    // The missing interface is noticed only after the object is built, so it has to be destroyed
    // again, which the counter below confirms.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(kit_test::g_widgetsDestroyed, destroyed + 1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

    EXPECT_EQ(factory->Release(), 0u);
    // Back at the starting count, so neither the refused calls nor the aggregation left an object
    // behind.
    EXPECT_EQ(CBaseObject::ObjectsActive(), objectsBefore);
}

TEST(ClassFactory, CreationFailureDestroysThePartObject) {
    IClassFactory* factory = GetFactory(CLSID_TestGadget);
    ASSERT_NE(factory, nullptr);
    const int destroyed = kit_test::g_widgetsDestroyed;
    void* pv = reinterpret_cast<void*>(1);
    // The caller gets the error raised during creation and not one about the interface. The
    // half-made object is still destroyed, so the destroyed counter rises by one.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &pv), E_ACCESSDENIED);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(kit_test::g_widgetsDestroyed, destroyed + 1);
    factory->Release();
}

TEST(DllCanUnloadNow, FollowsObjectsFactoriesAndLocks) {
    // Needs a module with no live objects, factories or locks, so tests that run earlier must have
    // released theirs.
    ASSERT_EQ(MmrDllCanUnloadNow(), S_OK);
    IClassFactory* factory = GetFactory(CLSID_TestWidget);
    EXPECT_EQ(MmrDllCanUnloadNow(), S_FALSE);  // a factory is held

    IUnknown* object = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // The lock outlives the factory that set it; it belongs to the module and not to this object.
    factory->Release();
    EXPECT_EQ(MmrDllCanUnloadNow(), S_FALSE);  // an object and a lock
    object->Release();
    EXPECT_EQ(MmrDllCanUnloadNow(), S_FALSE);  // the lock

    factory = GetFactory(CLSID_TestWidget);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    // The lock count goes 1, 0 and stays at 0, so the next lock makes it 1. If it fell to -1 here,
    // that lock would bring it to 0 and the module would look free to unload.
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);  // unmatched: ignored
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(MmrDllCanUnloadNow(), S_FALSE) << "an unmatched unlock cancelled a later lock";
    // Removes the last lock, so the module ends the test unloadable again, as it began.
    factory = GetFactory(CLSID_TestWidget);
    factory->LockServer(FALSE);
    factory->Release();
    EXPECT_EQ(MmrDllCanUnloadNow(), S_OK);
}

TEST(DllEntryPoint, KeepsTheInstanceAndCallsInitRoutines) {
    // A made-up handle: it is stored and compared, so it need not refer to a loaded module.
    auto* instance = reinterpret_cast<HINSTANCE>(0x1000);
    const int before = kit_test::g_initCalls;
    EXPECT_TRUE(DllEntryPoint(instance, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hInst, instance);
    EXPECT_EQ(g_amPlatform, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(kit_test::g_initCalls, before + 1);
    EXPECT_TRUE(DllEntryPoint(instance, DLL_THREAD_ATTACH, nullptr));
    EXPECT_EQ(kit_test::g_initCalls, before + 1);
    EXPECT_TRUE(DllEntryPoint(instance, DLL_PROCESS_DETACH, nullptr));
    // Attach added 1, the thread call added nothing and detach added 100. The unequal steps make
    // it possible to tell which call ran the routine.
    EXPECT_EQ(kit_test::g_initCalls, before + 101);
}

}  // namespace
