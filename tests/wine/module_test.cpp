// TaviMMRFilter.dll loaded by the platform's loader under wine: its class objects, its
// version resource, and its filters as the platform's filter mapper finds them.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises the filter DLL from outside, as COM and DirectShow would: the fixture loads it for
// each test and resolves its four COM exports by name, and the tests reach the module through
// those pointers or its file path. One test asks for class objects, one reads the version
// resource, and one registers the filters, queries the mapper and unregisters them again. That
// last test changes the registry, so its order of calls matters. The two class ids are written out
// here and must match the DLL's own.
const CLSID kRenderer = {
    0xb0c6fb96, 0x27d5, 0x4edf, {0x84, 0xda, 0x55, 0xb4, 0x83, 0x18, 0x9c, 0x94}};
const CLSID kSource = {
    0xca5d5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5f, 0x95, 0x71}};

class DllTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        module = LoadLibraryA("TaviMMRFilter.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        // GetProcAddress returns a generic function pointer; going through void* avoids a direct
        // cast between unlike function types, and decltype keeps the target type tied to the
        // member.
        getClassObject = reinterpret_cast<decltype(getClassObject)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        canUnloadNow = reinterpret_cast<decltype(canUnloadNow)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        registerServer = reinterpret_cast<decltype(registerServer)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
        unregisterServer = reinterpret_cast<decltype(unregisterServer)>(
            reinterpret_cast<void*>(GetProcAddress(module, "DllUnregisterServer")));
        // One fatal check covers all four exports, so test bodies call them without testing for
        // null.
        ASSERT_TRUE(getClassObject && canUnloadNow && registerServer && unregisterServer);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the module may still be
        // null here.
        if (module != nullptr)
            FreeLibrary(module);
        CoUninitialize();
    }

    HMODULE module = nullptr;
    HRESULT(WINAPI* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT(WINAPI* canUnloadNow)() = nullptr;
    HRESULT(WINAPI* registerServer)() = nullptr;
    HRESULT(WINAPI* unregisterServer)() = nullptr;
};

TEST_F(DllTest, ClassObjectsServeOnlyTheFactoryInterfaces) {
    struct Row {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    };
    // The third row pairs a known class with a wrong interface, the fourth a valid interface with
    // a class from elsewhere; each must give its own error code.
    const Row rows[] = {
        {&kSource, &IID_IClassFactory, S_OK},
        {&kRenderer, &IID_IClassFactory, S_OK},
        {&kSource, &IID_IDispatch, E_NOINTERFACE},
        {&CLSID_FilterGraph, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
    };
    EXPECT_EQ(canUnloadNow(), S_OK);
    for (const Row& row : rows) {
        // Starts non-null so that the failing rows prove the call itself cleared the pointer.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(getClassObject(*row.clsid, *row.iid, &out), row.expected);
        if (row.expected == S_OK) {
            ASSERT_NE(out, nullptr);
            // A held class object must keep the DLL loaded; the Release below drops that hold
            // before the next row.
            EXPECT_EQ(canUnloadNow(), S_FALSE);
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(DllTest, VersionResourceGivesTheProductVersion) {
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, block.data()));
    // Will point into block, not to a copy, so block has to outlive its use.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MMR_VERSION_MS));
    EXPECT_EQ(fixed->dwProductVersionLS, static_cast<DWORD>(MMR_VERSION_LS));
}

// Whether the platform's mapper lists the class among filters taking video at this merit.
bool MapperFinds(REFCLSID clsid, DWORD minMerit) {
    // False means either not listed or that the mapper could not be asked, so only a true result
    // shows the query works.
    IFilterMapper2* mapper = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, reinterpret_cast<void**>(&mapper))))
        return false;
    // One major type and subtype pair, which is why the call passes a count of 1 for two GUIDs.
    const GUID types[2] = {MEDIATYPE_Video, GUID_NULL};
    IEnumMoniker* found = nullptr;
    bool seen = false;
    if (SUCCEEDED(mapper->EnumMatchingFilters(&found, 0, FALSE, minMerit, TRUE, 1, types, nullptr,
                                              nullptr, FALSE, FALSE, 0, nullptr, nullptr,
                                              nullptr)) &&
        found != nullptr) {
        IMoniker* moniker = nullptr;
        // Testing seen first means no further moniker is fetched, and left unreleased, after a
        // match.
        while (!seen && found->Next(1, &moniker, nullptr) == S_OK) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                                 reinterpret_cast<void**>(&bag)))) {
                VARIANT v;
                // Makes the VariantClear below valid even when Read fails and stores nothing.
                VariantInit(&v);
                CLSID got{};
                HRESULT hr = bag->Read(L"CLSID", &v, nullptr);
                // The bag holds the class id as a string, so it is parsed before comparing.
                if (SUCCEEDED(hr) && v.vt == VT_BSTR && SUCCEEDED(CLSIDFromString(v.bstrVal, &got)))
                    seen = IsEqualCLSID(got, clsid);
                VariantClear(&v);
                bag->Release();
            }
            moniker->Release();
        }
        found->Release();
    }
    mapper->Release();
    return seen;
}

TEST_F(DllTest, PlatformMapperListsTheRendererAndNotTheSource) {
    ASSERT_EQ(registerServer(), S_OK);
    // wine's mapper lists nothing for a minimum merit above MERIT_PREFERRED, so the merits
    // themselves are read back from the filter data by the regsvr32 check.
    EXPECT_TRUE(MapperFinds(kRenderer, MERIT_DO_NOT_USE + 1));
    // The source filter is reached through the protocol entries, never by merit.
    EXPECT_FALSE(MapperFinds(kSource, MERIT_DO_NOT_USE + 1));
    // The mapper checks above are non-fatal, so a failed one still gets here and the registration
    // is undone.
    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(MapperFinds(kRenderer, MERIT_DO_NOT_USE + 1));
}

}  // namespace
