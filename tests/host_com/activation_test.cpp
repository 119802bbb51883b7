/*
 * Drives CoCreateInstance and CoGetClassObject end to end, with classes served by real shared
 * modules or by creators registered inside the program. The fixture swaps in a registry kept in a
 * temporary file, RegisterServer writes the entry that a module's installer would write, and the
 * activation calls then look the class up there. What happened is judged from the returned
 * HRESULT, from the output pointer and, through ModuleObjects, from the module's own count of live
 * objects. Built-in classes are registered outside the fixture, so a test that adds one also has
 * to remove it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/com/hresult.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/os/host/file_registry.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"
#include "tests/host_com/test_module.h"
#include "tests/os/temp_dir.h"

namespace {

using mmr::os::RegRoot;

// {6D1C51E8-0B7A-4B9E-9A3F-2C11A0E1B0F0}
constexpr CLSID kBuiltinClsid = {
    0x6d1c51e8, 0x0b7a, 0x4b9e, {0x9a, 0x3f, 0x2c, 0x11, 0xa0, 0xe1, 0xb0, 0xf0}};

class ActivationTest : public ::testing::Test {
protected:
    // SetRegistry hands back the registry it replaces; keeping that pointer is what lets TearDown
    // undo the swap.
    void SetUp() override {
        registry_ = mmr::os::MakeFileRegistry(dir_.File("registry.reg"));
        previous_ = mmr::os::SetRegistry(registry_.get());
    }
    // Runs before the fixture's members are destroyed, so the process-wide pointer never refers to
    // a registry_ that is already gone.
    void TearDown() override { mmr::os::SetRegistry(previous_); }

    // Registers `clsid` as the module's installer would: CLSID\{...}\InprocServer32.
    void RegisterServer(REFCLSID clsid, const std::string& module, bool lower_case_key = false) {
        std::string id = MmrGuidToBracedString(clsid);
        // Both spellings of the key have to be found: one test registers the class in this form,
        // the others in the form of MmrGuidToBracedString, and each then activates it.
        if (lower_case_key)
            id = "{" + MmrGuidToString(clsid) + "}";
        mmr::os::RegKey k = 0;
        ASSERT_EQ(
            registry_->CreateKey(RegRoot::ClassesRoot, "CLSID\\" + id + "\\InprocServer32", &k),
            mmr::os::kRegOk);
        // An empty module leaves the key without its default value, which is the "no module path"
        // failure case. The size passed is one more than the text, since REG_SZ data includes the
        // terminating NUL.
        if (!module.empty()) {
            ASSERT_EQ(registry_->SetValue(k, "", mmr::os::kRegSz,
                                          reinterpret_cast<const BYTE*>(module.c_str()),
                                          static_cast<DWORD>(module.size() + 1)),
                      mmr::os::kRegOk);
        }
        const char both[] = "Both";
        // sizeof counts the NUL as well: four letters give 5 bytes. The result is not asserted
        // here, unlike those of the key and the module path.
        registry_->SetValue(k, "ThreadingModel", mmr::os::kRegSz,
                            reinterpret_cast<const BYTE*>(both), sizeof both);
        registry_->CloseKey(k);
    }

    // Asks the loaded module how many of its objects are alive. The answer is -1 when the module
    // is not loaded or lacks the export, so a result of 0 also proves that it is still loaded.
    static long ModuleObjects() {
        // RTLD_NOLOAD finds the module only if it is already in the process; a plain dlopen would
        // load it and hide that activation had not.
        void* h = dlopen(MMR_TEST_COM_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (h == nullptr)
            return -1;
        auto fn = reinterpret_cast<TestModuleObjectsFn>(dlsym(h, "TestModuleObjects"));
        long n = fn ? fn() : -1;
        dlclose(h);  // only drops the reference NOLOAD took
        return n;
    }

    mmr::test::TempDir dir_;
    // Declared after dir_ and so destroyed before it: the registry object goes away while its
    // directory still exists.
    std::unique_ptr<mmr::os::Registry> registry_;
    // Borrowed, not owned: it is only put back by TearDown.
    mmr::os::Registry* previous_ = nullptr;
};

TEST_F(ActivationTest, CreatesThroughTheRegisteredModule) {
    RegisterServer(kTestModuleClsid, MMR_TEST_COM_MODULE, /*lower_case_key=*/true);
    IPersist* persist = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestModuleClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist,
                               reinterpret_cast<void**>(&persist)),
              S_OK);
    ASSERT_NE(persist, nullptr);
    CLSID got{};
    EXPECT_EQ(persist->GetClassID(&got), S_OK);
    EXPECT_TRUE(IsEqualCLSID(got, kTestModuleClsid));
    EXPECT_EQ(ModuleObjects(), 1) << "the module the run time loaded is the one still loaded";

    // The second object comes by the longer route, class object first and then CreateInstance, to
    // show that both routes reach the same loaded module.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kTestModuleClsid, CLSCTX_ALL, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    IPersist* second = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPersist, reinterpret_cast<void**>(&second)),
              S_OK);
    // Released before counting, so the 2 expected next stands for persist and second alone.
    factory->Release();
    EXPECT_EQ(ModuleObjects(), 2) << "one module instance serves every creation";
    second->Release();
    persist->Release();
    // 0 and not -1: the module stays loaded after its last object has gone.
    EXPECT_EQ(ModuleObjects(), 0);
}

TEST_F(ActivationTest, AggregationIsPassedToTheModule) {
    RegisterServer(kTestModuleClsid, MMR_TEST_COM_MODULE);
    // An outer object that does nothing but count. It lives on the stack and starts with one
    // reference of its own, so Release must not delete it, and the count tells exactly what the
    // inner object adds or drops.
    struct Outer : IUnknown {
        STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
        STDMETHODIMP_(ULONG) Release() override { return --refs; }
        std::atomic<ULONG> refs{1};
    } outer;

    IUnknown* inner = nullptr;
    // Under COM's aggregation rules the creator must ask for IID_IUnknown and gets the inner
    // object's own unknown, whose references are not passed to the outer one.
    ASSERT_EQ(CoCreateInstance(kTestModuleClsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              S_OK);
    IPersist* persist = nullptr;
    // Interfaces other than that unknown delegate their counting, so this one reference takes
    // outer.refs from 1 to 2, and releasing it brings the count back to 1.
    ASSERT_EQ(inner->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    EXPECT_EQ(outer.refs.load(), 2u) << "the aggregated object counts on its outer unknown";
    persist->Release();
    EXPECT_EQ(outer.refs.load(), 1u);
    // The inner unknown holds the lifetime of the aggregated object; releasing it destroys the
    // object, as the module's count of 0 confirms.
    inner->Release();
    EXPECT_EQ(ModuleObjects(), 0);

    // Starts non-null so that the check for nullptr shows the failing call cleared it. The failure
    // itself comes from asking for an interface other than IUnknown while aggregating.
    void* out = &outer;
    EXPECT_EQ(CoCreateInstance(kTestModuleClsid, &outer, CLSCTX_INPROC_SERVER, IID_IPersist, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ActivationTest, FailuresGiveTheRunTimesCodes) {
    // {6D1C51E8-0B7A-4B9E-9A3F-2C11A0E1B0A1..A5}
    auto id = [](BYTE last) {
        // The ids differ only in their last byte, so each failure has its own class and registry
        // key.
        return CLSID{0x6d1c51e8, 0x0b7a, 0x4b9e, {0x9a, 0x3f, 0x2c, 0x11, 0xa0, 0xe1, 0xb0, last}};
    };
    const CLSID no_value = id(0xa1), missing_file = id(0xa2), relative = id(0xa3),
                no_entry = id(0xa4);
    RegisterServer(no_value, "");
    RegisterServer(missing_file, dir_.File("absent.so"));
    // The bare file name has to fail with the same code as an absent file: a module is not
    // searched for by name.
    RegisterServer(relative, "mmr_test_com_module.so");
    RegisterServer(no_entry, MMR_TEST_COM_NO_ENTRY);
    RegisterServer(kRefusedClsid, MMR_TEST_COM_MODULE);
    struct Case {
        const char* what;
        CLSID clsid;
        DWORD context;
        HRESULT expect;
    };
    // The codes separate the stages of activation: no usable registration gives
    // REGDB_E_CLASSNOTREG, a module that cannot be loaded gives CO_E_DLLNOTFOUND, and a loaded
    // module that lacks the entry point or declines the class gives CLASS_E_CLASSNOTAVAILABLE.
    const Case cases[] = {
        {"unknown class", id(0xee), CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"no module path", no_value, CLSCTX_INPROC_SERVER, REGDB_E_CLASSNOTREG},
        {"module file missing", missing_file, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {"relative module path", relative, CLSCTX_INPROC_SERVER, CO_E_DLLNOTFOUND},
        {"no DllGetClassObject", no_entry, CLSCTX_INPROC_SERVER, CLASS_E_CLASSNOTAVAILABLE},
        {"module refuses the class", kRefusedClsid, CLSCTX_INPROC_SERVER,
         CLASS_E_CLASSNOTAVAILABLE},
        {"out-of-process only", kTestModuleClsid, CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    // With this class properly registered, the "out-of-process only" case can fail only because of
    // its context. The two calls after the loop need the entry too.
    RegisterServer(kTestModuleClsid, MMR_TEST_COM_MODULE);
    for (const Case& c : cases) {
        // A non-null start value, so that a call which fails without clearing its output is
        // caught.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, IID_IUnknown, &out), c.expect)
            << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(
        CoCreateInstance(kTestModuleClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
        E_POINTER);
    void* out = nullptr;
    EXPECT_EQ(
        CoGetClassObject(kTestModuleClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IDispatch, &out),
        E_NOINTERFACE)
        << "the module's own answer for an interface it does not serve";
}

TEST_F(ActivationTest, BuiltinClassesNeedNoRegistryAndWinOverIt) {
    // Static, so the lambda can count its calls without a capture and stay convertible to a plain
    // function pointer.
    static std::atomic<int> created{0};
    auto create = [](IUnknown* outer, REFIID riid, void** ppv) -> HRESULT {
        ++created;
        EXPECT_EQ(outer, nullptr);
        EXPECT_TRUE(IsEqualIID(riid, IID_IPersist));
        *ppv = nullptr;
        return E_OUTOFMEMORY;  // what it returns is passed on unchanged
    };
    // The same id is also registered to a module that does not serve it. E_OUTOFMEMORY can
    // therefore come only from the built-in creator, and CLASS_E_CLASSNOTAVAILABLE only from the
    // module.
    RegisterServer(kBuiltinClsid, MMR_TEST_COM_MODULE);
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(kBuiltinClsid, create), S_OK);
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(kBuiltinClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist, &out),
              E_OUTOFMEMORY);
    EXPECT_EQ(created.load(), 1);

    // A null creator removes the class, which also keeps it from leaking into later tests. The
    // count staying at 1 shows that the creator is no longer called.
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(kBuiltinClsid, nullptr), S_OK);
    EXPECT_EQ(CoCreateInstance(kBuiltinClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPersist, &out),
              CLASS_E_CLASSNOTAVAILABLE)
        << "removed: the registry entry is used again (and its module refuses this id)";
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(mmr::host::RegisterBuiltinClass(GUID_NULL, create), E_INVALIDARG);
}

TEST_F(ActivationTest, ALoadedModuleSharesProcessStateButKeepsItsOwnIdentity) {
    RegisterServer(kTestModuleClsid, MMR_TEST_COM_MODULE);
    IUnknown* obj = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestModuleClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&obj)),
              S_OK);
    // Takes a further reference to the module that activation loaded; a null handle would mean
    // that it was not loaded from this path.
    void* h = dlopen(MMR_TEST_COM_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto fn = reinterpret_cast<TestModuleFileNameFn>(dlsym(h, "TestModuleFileName"));
    ASSERT_NE(fn, nullptr);
    char name[4096] = {};
    ASSERT_EQ(fn(name, sizeof name), 1);
    char expected[4096];
    // Both sides have to be resolved paths: the macro may hold symbolic links or relative parts,
    // while the module is expected to report its canonical file name.
    ASSERT_NE(realpath(MMR_TEST_COM_MODULE, expected), nullptr);
    EXPECT_STREQ(name, expected);

    // The module's debugger output reaches the program's capture seam.
    std::string seen;
    mmr::os::SetDebugOutputSink([&](const std::string& s) { seen += s; });
    auto say = reinterpret_cast<TestModuleDebugOutputFn>(dlsym(h, "TestModuleDebugOutput"));
    ASSERT_NE(say, nullptr);
    // Keeps anything the call also prints to standard error out of the test's log; the captured
    // text is discarded.
    testing::internal::CaptureStderr();
    say("***ANOTHER INSTANCE***");
    testing::internal::GetCapturedStderr();
    // The sink refers to the local string seen, so it has to be removed before that string goes
    // out of scope.
    mmr::os::SetDebugOutputSink({});
    EXPECT_EQ(seen, "***ANOTHER INSTANCE***");
    // Gives back only the reference taken above. The code of obj stays loaded through the run
    // time's own reference, so its Release can still run.
    dlclose(h);
    obj->Release();
}

}  // namespace
