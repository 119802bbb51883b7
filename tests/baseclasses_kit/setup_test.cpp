// Registration: the COM class keys in an in-memory registry and the filter mapper's calls.
#include "platform/baseclasses/setup.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "platform/baseclasses/factory.h"
#include "platform/os/module_info.h"
#include "platform/os/registry.h"
#include "tests/baseclasses_kit/module_table.h"
#include "tests/support/temp_dir.h"

namespace {

using mmr::os::RegKey;
using mmr::os::RegRoot;

std::string Lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char holding a byte of a UTF-8 sequence can have.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Keys and value names compare case-insensitively, as the registry's do.
class MemoryRegistry : public mmr::os::Registry {
public:
    std::map<std::string, std::map<std::string, std::string>> keys;  // lower path -> values
    // Any value other than kRegOk makes CreateKey return it before a single key is added.
    LONG failCreate = mmr::os::kRegOk;

    // The root becomes part of the stored path, so one map serves both roots. For example,
    // ClassesRoot with CLSID\{Other} becomes hkcr\clsid\{other}.
    static std::string Full(RegRoot root, const std::string& path) {
        return Lower((root == RegRoot::ClassesRoot ? "HKCR\\" : "HKLM\\") + path);
    }
    LONG OpenKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (keys.count(Full(root, path)) == 0)
            return mmr::os::kRegNotFound;
        return Open(Full(root, path), out);
    }
    LONG CreateKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (failCreate != mmr::os::kRegOk)
            return failCreate;
        std::string full = Full(root, path);
        // Adds every ancestor of the key. For hkcr\clsid\{x} that is hkcr, then hkcr\clsid, and
        // the key itself follows after the loop. Indexing the map creates only what is absent, so
        // values already stored in an existing key survive.
        for (size_t at = full.find('\\'); at != std::string::npos; at = full.find('\\', at + 1))
            keys[full.substr(0, at)];
        keys[full];
        return Open(full, out);
    }
    LONG QueryValue(RegKey, const std::string&, DWORD*, BYTE*, DWORD*) override {
        return mmr::os::kRegFailed;  // registration never reads
    }
    LONG SetValue(RegKey key, const std::string& name, DWORD type, const BYTE* data,
                  DWORD size) override {
        EXPECT_EQ(type, mmr::os::kRegSz);
        EXPECT_TRUE(size > 0 && data[size - 1] == 0) << "REG_SZ without its terminator";
        // The size includes the terminator, which is dropped here: "Both" arrives as 5 bytes and
        // is stored as 4 characters. A handle that is not open makes open.at throw, so writing
        // after CloseKey cannot pass unnoticed.
        keys[open.at(key)][Lower(name)] =
            std::string(reinterpret_cast<const char*>(data), size - 1);
        return mmr::os::kRegOk;
    }
    LONG DeleteValue(RegKey, const std::string&) override { return mmr::os::kRegFailed; }
    LONG DeleteKeyTree(RegRoot root, const std::string& path) override {
        const std::string full = Full(root, path);
        if (keys.erase(full) == 0)
            return mmr::os::kRegNotFound;
        // The backslash added to the prefix limits the removal to real descendants. Without it,
        // deleting {a} would also take a sibling named {a}b.
        std::erase_if(keys, [&](const auto& kv) { return kv.first.rfind(full + "\\", 0) == 0; });
        return mmr::os::kRegOk;
    }
    // A handle that was never opened, or is closed a second time, erases nothing and gets an error
    // code.
    LONG CloseKey(RegKey key) override { return open.erase(key) == 1 ? mmr::os::kRegOk : 6; }

    // The value, or "<missing>".
    std::string Value(const std::string& path, const std::string& name) const {
        // Only ClassesRoot is searched, so a key written under the other root would be reported as
        // missing.
        auto k = keys.find(Full(RegRoot::ClassesRoot, path));
        if (k == keys.end())
            return "<missing>";
        auto v = k->second.find(Lower(name));
        return v == k->second.end() ? "<missing>" : v->second;
    }
    bool Has(const std::string& path) const { return keys.count(Full(RegRoot::ClassesRoot, path)); }

    // Maps each handle still open to its full path. The fixture requires it to be empty at the
    // end, which is how a forgotten CloseKey is found.
    std::map<RegKey, std::string> open;

private:
    // Every open gets a new handle, even for a path that is open already, so each one has to be
    // closed separately. Numbering starts at 1, so 0 is never given out.
    LONG Open(const std::string& full, RegKey* out) {
        *out = ++m_nextKey;
        open[*out] = full;
        return mmr::os::kRegOk;
    }
    RegKey m_nextKey = 0;
};

class FixedModuleInfo : public mmr::os::ModuleInfo {
public:
    std::string path = "/opt/mmr/TaviMMRFilter.so";
    bool ModuleFileName(std::string* out) override {
        *out = path;
        // Emptying the path is how a test makes the module name unavailable.
        return !path.empty();
    }
    bool ModuleProductVersion(mmr::os::ProductVersion*) override { return false; }
    bool ProcessImageName(std::string* out) override {
        *out = "test";
        return true;
    }
};

// A filter mapper that records each call and keeps the registered class ids, answering an
// unregistration of a missing filter as the platform's mapper does.
class FakeMapper : public IFilterMapper2 {
public:
    // The pins are flattened: majorTypes holds the types of the first pin, then those of the next,
    // with no boundary between them. Both lists stay empty for an unregistration.
    struct Call {
        char op;  // 'R' register, 'U' unregister
        CLSID filter;
        CLSID category;
        std::u16string name;
        DWORD version = 0;
        DWORD merit = 0;
        std::vector<std::u16string> pins;
        std::vector<CLSID> majorTypes;
    };
    std::vector<Call> calls;
    std::vector<CLSID> registered;
    // Returned by RegisterFilter. A refused call is still recorded in calls, but the filter does
    // not enter the registered list.
    HRESULT registerAnswer = S_OK;
    // A plain counter that starts at 1 for the owner. Reaching 0 deletes nothing, because the
    // mapper is a fixture member or a local of a test.
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP CreateCategory(REFCLSID, DWORD, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP UnregisterFilter(const CLSID* category, LPCOLESTR instance,
                                  REFCLSID filter) override {
        EXPECT_EQ(instance, nullptr);
        // Recorded before the lookup, so an attempt to remove a filter that is not registered
        // shows up in the log as well.
        calls.push_back(Call{'U', filter, *category, u"", 0, 0, {}, {}});
        auto it = std::find(registered.begin(), registered.end(), filter);
        // A first registration also lands here, since the old entry is removed before a new one is
        // added. The registration code must take this failure as nothing to remove, and the tests
        // expect S_OK from it.
        if (it == registered.end())
            return HRESULT_FROM_WIN32(2);
        // Removes one entry only, so a filter that had been registered twice would remain visible
        // in the list.
        registered.erase(it);
        return S_OK;
    }
    STDMETHODIMP RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker,
                                const CLSID* category, LPCOLESTR instance,
                                const REGFILTER2* rf2) override {
        EXPECT_EQ(moniker, nullptr);
        EXPECT_EQ(instance, nullptr);
        // The strings and ids are copied, because the record is read after the call has returned,
        // when the caller's structures may be gone.
        Call c{'R', filter, *category, name, rf2->dwVersion, rf2->dwMerit, {}, {}};
        for (ULONG i = 0; i < rf2->cPins; ++i) {
            // Reads the rgPins form of the structure, which belongs to version 1. The version is
            // recorded rather than tested here, and the registration test checks that it is 1.
            c.pins.push_back(rf2->rgPins[i].strName);
            for (UINT t = 0; t < rf2->rgPins[i].nMediaTypes; ++t)
                c.majorTypes.push_back(*rf2->rgPins[i].lpMediaType[t].clsMajorType);
        }
        calls.push_back(c);
        if (SUCCEEDED(registerAnswer))
            registered.push_back(filter);
        return registerAnswer;
    }
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*,
                                     const REGPINMEDIUM*, const CLSID*, BOOL, BOOL, DWORD,
                                     const GUID*, const REGPINMEDIUM*, const CLSID*) override {
        return E_NOTIMPL;
    }
};

// Text forms of the two class ids in the module table, which must be changed together with them:
// the last byte 0x5a there gives the final 5A here. Their case does not matter to MemoryRegistry,
// which lowers every path.
const char kWidgetKey[] = "CLSID\\{11111111-2222-3333-4444-55555555555A}";
const char kGadgetKey[] = "CLSID\\{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEE0}";

class Registration : public ::testing::Test {
protected:
    MemoryRegistry registry;
    FixedModuleInfo module;
    FakeMapper mapper;
    // A failure code here makes the factory hand out no mapper at all, while mapper.registerAnswer
    // lets the mapper be found and then refuse the filter.
    HRESULT mapperAnswer = S_OK;

    // The three hooks are global and point into this fixture, the factory by capturing this.
    // TearDown must therefore clear them before the fixture is destroyed.
    void SetUp() override {
        mmr::os::SetRegistry(&registry);
        mmr::os::SetModuleInfo(&module);
        mmr::kit::SetFilterMapperFactory([this](IFilterMapper2** pp) {
            if (FAILED(mapperAnswer)) {
                *pp = nullptr;
                return mapperAnswer;
            }
            // The reference belongs to whoever asked for the mapper. If it is not released, the
            // count is above 1 in TearDown and the test fails.
            mapper.AddRef();
            *pp = &mapper;
            return S_OK;
        });
    }
    void TearDown() override {
        mmr::kit::SetFilterMapperFactory(nullptr);
        mmr::os::SetModuleInfo(nullptr);
        mmr::os::SetRegistry(nullptr);
        EXPECT_EQ(mapper.refs, 1) << "mapper reference leaked";
        EXPECT_TRUE(registry.open.empty()) << "registry key left open";
    }
};

TEST_F(Registration, RegisterWritesClassKeysAndRegistersTheFilter) {
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);

    EXPECT_EQ(registry.Value(kWidgetKey, ""), "Test Widget");
    EXPECT_EQ(registry.Value(std::string(kWidgetKey) + "\\InprocServer32", ""),
              "/opt/mmr/TaviMMRFilter.so");
    EXPECT_EQ(registry.Value(std::string(kWidgetKey) + "\\InprocServer32", "ThreadingModel"),
              "Both");
    // A template without setup data still gets its class keys; its name goes out as UTF-8.
    EXPECT_EQ(registry.Value(kGadgetKey, ""), "Test Gadget \xC3\xA9");

    // Any earlier registration is removed first; only the widget has setup data.
    ASSERT_EQ(mapper.calls.size(), 2u);
    EXPECT_EQ(mapper.calls[0].op, 'U');
    const FakeMapper::Call& r = mapper.calls[1];
    EXPECT_EQ(r.op, 'R');
    EXPECT_EQ(r.filter, kit_test::CLSID_TestWidget);
    EXPECT_EQ(r.category, CLSID_LegacyAmFilterCategory);
    EXPECT_EQ(r.name, u"Test Widget");
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.merit, 0x40000002u);
    EXPECT_EQ(r.pins, (std::vector<std::u16string>{u"In", u"Out"}));
    // Audio comes from the first pin and video from the second, so this checks the order of the
    // pins' types as well as their values.
    EXPECT_EQ(r.majorTypes, (std::vector<CLSID>{MEDIATYPE_Audio, MEDIATYPE_Video}));

    // Registering again replaces the registration rather than adding a second.
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
    // The second run removes the old entry before it adds the new one. Without that removal the
    // list would hold the widget twice.
    EXPECT_EQ(mapper.registered.size(), 1u);
}

TEST_F(Registration, UnregisterRemovesFilterThenKeysAndIsRepeatable) {
    ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
    // A key of some unrelated class, written straight to the registry, to show that unregistering
    // deletes only the table's own keys. It is closed at once so that TearDown does not count it
    // as left open.
    RegKey other = 0;
    registry.CreateKey(RegRoot::ClassesRoot, "CLSID\\{other}", &other);
    registry.CloseKey(other);
    // Drops the calls made while registering, so the counts below cover the unregistration alone.
    mapper.calls.clear();

    ASSERT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
    // One call for two templates: the gadget has no setup data, so the mapper is never asked about
    // it, though its class key is removed all the same.
    ASSERT_EQ(mapper.calls.size(), 1u);
    EXPECT_EQ(mapper.calls[0].op, 'U');
    EXPECT_EQ(mapper.calls[0].filter, kit_test::CLSID_TestWidget);
    EXPECT_TRUE(mapper.registered.empty());
    EXPECT_FALSE(registry.Has(kWidgetKey));
    EXPECT_FALSE(registry.Has(std::string(kWidgetKey) + "\\InprocServer32"));
    EXPECT_FALSE(registry.Has(kGadgetKey));
    EXPECT_TRUE(registry.Has("CLSID\\{other}")) << "another class's key was removed";

    // Nothing left to remove: still a success.
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
}

TEST_F(Registration, FailuresAreReportedAndLoseNothing) {
    // No mapper: the class keys written stay for a retry; unregistering keeps them too.
    mapperAnswer = REGDB_E_CLASSNOTREG;
    EXPECT_EQ(AMovieDllRegisterServer2(TRUE), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(AMovieDllRegisterServer2(FALSE), REGDB_E_CLASSNOTREG);
    // Unregistering deals with the mapper before the keys, so its failure leaves the keys in
    // place.
    EXPECT_TRUE(registry.Has(kWidgetKey));

    // The mapper refuses the filter: its error comes back.
    mapperAnswer = S_OK;
    mapper.registerAnswer = E_ACCESSDENIED;
    EXPECT_EQ(AMovieDllRegisterServer2(TRUE), E_ACCESSDENIED);

    // The registry refuses the keys: the mapper is not asked.
    registry.keys.clear();
    // Leftovers from the steps above must go first, since the checks below depend on finding no
    // calls and no keys.
    mapper.calls.clear();
    registry.failCreate = mmr::os::kRegAccessDenied;
    EXPECT_EQ(AMovieDllRegisterServer2(TRUE), HRESULT_FROM_WIN32(mmr::os::kRegAccessDenied));
    // The keys are written before the mapper is used, so a refused key means that not even the
    // removal of an old registration is attempted.
    EXPECT_TRUE(mapper.calls.empty());

    // No module path: nothing is written at all.
    registry.failCreate = mmr::os::kRegOk;
    // Key creation works again at this point, so the empty registry below is due to the missing
    // path and not to a refused key.
    module.path.clear();
    EXPECT_EQ(AMovieDllRegisterServer2(TRUE), E_FAIL);
    EXPECT_TRUE(registry.keys.empty());
}

TEST_F(Registration, SetupRegisterFilter2Arguments) {
    // A null mapper is an error, while null setup data simply means there is nothing to do and
    // gives S_FALSE.
    EXPECT_EQ(AMovieSetupRegisterFilter2(&kit_test::kWidgetSetup, nullptr, TRUE), E_POINTER);
    EXPECT_EQ(AMovieSetupRegisterFilter2(nullptr, &mapper, TRUE), S_FALSE);
    EXPECT_EQ(AMovieSetupRegisterFilter2(&kit_test::kWidgetSetup, &mapper, FALSE), S_OK)
        << "a missing registration is not an error";
}

// The same registration through the host's own registry, which keeps its keys in a file.
TEST(RegistrationStore, ClassKeysPersistInTheHostRegistry) {
    mmr::test::TempDir dir("mmr-kit-reg");
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.File("registry.reg");
    setenv("MMR_REGISTRY", file.c_str(), 1);
    FixedModuleInfo module;
    FakeMapper mapper;
    mmr::os::SetModuleInfo(&module);
    mmr::kit::SetFilterMapperFactory([&](IFilterMapper2** pp) {
        mapper.AddRef();
        *pp = &mapper;
        return S_OK;
    });

    ASSERT_EQ(mmr::kit::RegisterTemplates(g_Templates, 1, TRUE), S_OK);
    std::string value;
    EXPECT_TRUE(mmr::os::QueryString(RegRoot::ClassesRoot,
                                     std::string(kWidgetKey) + "\\InprocServer32", "", &value));
    EXPECT_EQ(value, "/opt/mmr/TaviMMRFilter.so");
    EXPECT_TRUE(mmr::os::QueryString(RegRoot::ClassesRoot,
                                     std::string(kWidgetKey) + "\\InprocServer32", "threadingmodel",
                                     &value));
    EXPECT_EQ(value, "Both");
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr) << "nothing was written to " << file;
    fclose(f);

    ASSERT_EQ(mmr::kit::RegisterTemplates(g_Templates, 1, FALSE), S_OK);
    EXPECT_FALSE(mmr::os::QueryString(RegRoot::ClassesRoot, kWidgetKey, "", &value));

    mmr::kit::SetFilterMapperFactory(nullptr);
    mmr::os::SetModuleInfo(nullptr);
    unsetenv("MMR_REGISTRY");
    std::remove(file.c_str());
    std::remove((file + ".lock").c_str());
}

}  // namespace
