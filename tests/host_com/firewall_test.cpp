/*
 * Exercises the firewall COM objects that the program supplies itself, with their list of
 * authorized applications kept in a registry file. The fixture gives each test an empty registry,
 * OpenList walks from the manager to the list, and AddApp creates an entry and adds it. Since the
 * state lives in the registry and not in the objects, the tests fetch objects again, or read the
 * file, to see what was really stored. The last test replaces the manager class for the whole
 * process and has to put it back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/os/firewall.h"
#include "platform/os/host/file_registry.h"
#include "tests/os/temp_dir.h"

namespace {

constexpr LPCOLESTR kWmplayer = MMR_WIDE("%ProgramFiles%\\Windows Media Player\\wmplayer.exe");
constexpr LPCOLESTR kMplayer2 = MMR_WIDE("%ProgramFiles%\\Windows Media Player\\mplayer2.exe");
constexpr LPCOLESTR kIexplore = MMR_WIDE("%ProgramFiles%\\Internet Explorer\\iexplore.exe");
// Win32 error 2 as an HRESULT, 0x80070002. Item and Remove give it for an absent entry, and so
// does a write through an object whose entry was removed.
const HRESULT kNotFound = HRESULT_FROM_WIN32(2);

// Owns one BSTR and frees it at the end of scope; copying is deleted because two owners would free
// the same string twice.
struct Bstr {
    explicit Bstr(LPCOLESTR s = nullptr) : b(s ? SysAllocString(s) : nullptr) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Takes the length from the BSTR itself instead of looking for a terminator; a null BSTR,
    // which COM treats as an empty string, reads as u"".
    std::u16string str() const { return b ? std::u16string(b, SysStringLen(b)) : u""; }
    // Open to the tests so that a getter can fill it through &b. Do that only while it is null,
    // since a string already held would be overwritten without being freed.
    BSTR b;
};

// Holds one COM reference and releases it at the end of scope. The pointer may stay null, as it
// does after a failed call, and is then left alone.
template <class T>
struct Ref {
    ~Ref() {
        if (p)
            p->Release();
    }
    // Exposes the raw slot without releasing what it holds, so out() and pv() are for a Ref that
    // is still empty.
    T** out() { return &p; }
    void** pv() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
    T* p = nullptr;
};

class FirewallTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = mmr::os::MakeFileRegistry(dir_.File("registry.reg"));
        // Must come before the first firewall call of the test, because the application list is
        // read from and written to whichever registry is current.
        previous_ = mmr::os::SetRegistry(registry_.get());
    }
    void TearDown() override { mmr::os::SetRegistry(previous_); }

    // The chain the module's registration walks: manager → policy → profile → list.
    void OpenList(Ref<INetFwAuthorizedApplications>* apps) {
        Ref<INetFwMgr> mgr;
        Ref<INetFwPolicy> policy;
        Ref<INetFwProfile> profile;
        ASSERT_EQ(CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                   mgr.pv()),
                  S_OK);
        ASSERT_EQ(mgr->get_LocalPolicy(policy.out()), S_OK);
        ASSERT_EQ(policy->get_CurrentProfile(profile.out()), S_OK);
        ASSERT_EQ(profile->get_AuthorizedApplications(apps->out()), S_OK);
    }

    // Hands back the first failing HRESULT instead of asserting, so that tests can also use it for
    // additions that must be refused.
    HRESULT AddApp(INetFwAuthorizedApplications* apps, LPCOLESTR image, LPCOLESTR name) {
        Ref<INetFwAuthorizedApplication> app;
        HRESULT hr =
            CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                             IID_INetFwAuthorizedApplication, app.pv());
        if (FAILED(hr))
            return hr;
        Bstr i(image), n(name);
        // A null image skips the setter, which leaves the application without an image file name
        // and lets Add be the one to judge it.
        if (image != nullptr && FAILED(hr = app->put_ProcessImageFileName(i.b)))
            return hr;
        if (FAILED(hr = app->put_Name(n.b)))
            return hr;
        return apps->Add(app.p);
    }

    std::string FileText() const {
        // Reads the file directly, not through registry_, so the text shows what has reached the
        // disk.
        std::ifstream in(dir_.File("registry.reg"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    mmr::test::TempDir dir_;
    std::unique_ptr<mmr::os::Registry> registry_;
    mmr::os::Registry* previous_ = nullptr;
};

TEST_F(FirewallTest, AddedApplicationsPersistAndAreFoundWithoutRegardToCase) {
    Ref<INetFwAuthorizedApplications> apps;
    OpenList(&apps);
    Ref<INetFwAuthorizedApplication> none;
    Bstr wmp(kWmplayer);
    EXPECT_EQ(apps->Item(wmp.b, none.out()), kNotFound);
    EXPECT_EQ(none.p, nullptr);

    // A new application carries the firewall's defaults.
    Ref<INetFwAuthorizedApplication> fresh;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                               IID_INetFwAuthorizedApplication, fresh.pv()),
              S_OK);
    VARIANT_BOOL enabled = VARIANT_FALSE;
    // The values set before the getters differ from the expected defaults, so a getter that
    // returns S_OK without writing is caught.
    NET_FW_SCOPE scope = NET_FW_SCOPE_MAX;
    NET_FW_IP_VERSION version = NET_FW_IP_VERSION_MAX;
    Bstr remote;
    EXPECT_EQ(fresh->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(fresh->get_Scope(&scope), S_OK);
    EXPECT_EQ(fresh->get_IpVersion(&version), S_OK);
    EXPECT_EQ(fresh->get_RemoteAddresses(&remote.b), S_OK);
    EXPECT_EQ(enabled, VARIANT_TRUE);
    EXPECT_EQ(scope, NET_FW_SCOPE_ALL);
    EXPECT_EQ(version, NET_FW_IP_VERSION_ANY);
    EXPECT_EQ(remote.str(), u"*");

    ASSERT_EQ(AddApp(apps.p, kWmplayer, MMR_WIDE("Windows Media Player")), S_OK);
    ASSERT_EQ(AddApp(apps.p, kMplayer2, MMR_WIDE("Windows Media Player")), S_OK);
    ASSERT_EQ(AddApp(apps.p, kIexplore, MMR_WIDE("Internet Explorer")), S_OK);
    ASSERT_EQ(AddApp(apps.p, kIexplore, MMR_WIDE("Internet Explorer")), S_OK) << "replaces";

    // A second walk (new objects, read from the store) sees the same list.
    Ref<INetFwAuthorizedApplications> again;
    OpenList(&again);
    LONG count = 0;
    EXPECT_EQ(again->get_Count(&count), S_OK);
    // Four additions, three entries: the second one for iexplore.exe replaced the first, as the
    // image path identifies an entry.
    EXPECT_EQ(count, 3);
    // Differs from the stored path in case alone, including the name of the environment variable.
    // The entry found must still report the spelling it was added with.
    Bstr upper(MMR_WIDE("%PROGRAMFILES%\\WINDOWS MEDIA PLAYER\\MPLAYER2.EXE"));
    Ref<INetFwAuthorizedApplication> found;
    ASSERT_EQ(again->Item(upper.b, found.out()), S_OK);
    Bstr name, image;
    EXPECT_EQ(found->get_Name(&name.b), S_OK);
    EXPECT_EQ(found->get_ProcessImageFileName(&image.b), S_OK);
    EXPECT_EQ(found->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(name.str(), u"Windows Media Player");
    EXPECT_EQ(image.str(), kMplayer2) << "stored as given";
    EXPECT_EQ(enabled, VARIANT_TRUE);
    // A .reg file writes each backslash in a string as two, and the C++ literal doubles them
    // again, hence four in the source for each one in the path.
    EXPECT_NE(
        FileText().find(
            "\"ProcessImageFileName\"=\"%ProgramFiles%\\\\Internet Explorer\\\\iexplore.exe\""),
        std::string::npos)
        << "kept unexpanded in the registry:\n"
        << FileText();
}

TEST_F(FirewallTest, ListedApplicationsAreLiveAndRemovalSticks) {
    Ref<INetFwAuthorizedApplications> apps;
    OpenList(&apps);
    ASSERT_EQ(AddApp(apps.p, kWmplayer, MMR_WIDE("Windows Media Player")), S_OK);
    Bstr wmp(kWmplayer);
    Ref<INetFwAuthorizedApplication> item;
    ASSERT_EQ(apps->Item(wmp.b, item.out()), S_OK);
    // Set on an object obtained from the list, so it must write through to the stored entry. The
    // object fetched next sees the change without another Add.
    ASSERT_EQ(item->put_Enabled(VARIANT_FALSE), S_OK);  // an administrator disables it

    Ref<INetFwAuthorizedApplication> seen;
    ASSERT_EQ(apps->Item(wmp.b, seen.out()), S_OK);
    VARIANT_BOOL enabled = VARIANT_TRUE;
    EXPECT_EQ(seen->get_Enabled(&enabled), S_OK);
    EXPECT_EQ(enabled, VARIANT_FALSE);

    EXPECT_EQ(apps->Remove(wmp.b), S_OK);
    // Removing an absent entry is reported, not ignored.
    EXPECT_EQ(apps->Remove(wmp.b), kNotFound);
    LONG count = -1;
    EXPECT_EQ(apps->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    // The object outlives its entry. Writing through it must fail and must not create the entry
    // again, which the last lookup confirms.
    EXPECT_EQ(item->put_Enabled(VARIANT_TRUE), kNotFound) << "a removed entry stays removed";
    Ref<INetFwAuthorizedApplication> gone;
    EXPECT_EQ(apps->Item(wmp.b, gone.out()), kNotFound);
}

TEST_F(FirewallTest, RefusesWhatTheFirewallRefuses) {
    Ref<INetFwAuthorizedApplications> apps;
    OpenList(&apps);
    EXPECT_EQ(AddApp(apps.p, nullptr, MMR_WIDE("no image")), E_INVALIDARG);
    EXPECT_EQ(apps->Add(nullptr), E_POINTER);
    Ref<INetFwAuthorizedApplication> app;
    ASSERT_EQ(CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                               IID_INetFwAuthorizedApplication, app.pv()),
              S_OK);
    // The MAX enumerator marks the end of the range and is not a valid scope; the call below tries
    // a value under the range, so both ends are covered.
    EXPECT_EQ(app->put_Scope(NET_FW_SCOPE_MAX), E_INVALIDARG);
    EXPECT_EQ(app->put_IpVersion(static_cast<NET_FW_IP_VERSION>(-1)), E_INVALIDARG);
    Ref<IUnknown> policy;
    EXPECT_EQ(app->QueryInterface(IID_INetFwPolicy, policy.pv()), E_NOINTERFACE);
    Ref<IUnknown> dispatch;
    // The same object answers for IDispatch, so the refusal just before concerns the interface
    // asked for and not QueryInterface as a whole.
    EXPECT_EQ(app->QueryInterface(IID_IDispatch, dispatch.pv()), S_OK);

    // Fixed counts are enough: the manager refuses aggregation, so nothing here depends on this
    // object's lifetime.
    struct Outer : IUnknown {
        STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
    } outer;
    Ref<IUnknown> aggregated;
    EXPECT_EQ(CoCreateInstance(CLSID_NetFwMgr, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               aggregated.pv()),
              CLASS_E_NOAGGREGATION);

    // Puts one entry in the list first; otherwise the count of 0 after RestoreDefaults would prove
    // nothing.
    ASSERT_EQ(AddApp(apps.p, kIexplore, MMR_WIDE("Internet Explorer")), S_OK);
    Ref<INetFwMgr> mgr;
    ASSERT_EQ(
        CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, mgr.pv()),
        S_OK);
    EXPECT_EQ(mgr->RestoreDefaults(), S_OK);
    LONG count = -1;
    // Asked of the list opened at the start of the test, so that older object must also see what a
    // different manager cleared.
    EXPECT_EQ(apps->get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(FirewallTest, AProgramsOwnFirewallClassReplacesTheStandIn) {
    // Registered before the run time's first lookup, the program's class still wins.
    static int made = 0;
    // Its error code is one that the host's own manager is not expected to give here, so
    // E_ACCESSDENIED together with made == 1 shows that this creator was used.
    auto failing = [](IUnknown*, REFIID, void** ppv) -> HRESULT {
        ++made;
        *ppv = nullptr;
        return E_ACCESSDENIED;  // no firewall service for this user
    };
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(CLSID_NetFwMgr, failing), S_OK);
    Ref<INetFwMgr> mgr;
    EXPECT_EQ(
        CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, mgr.pv()),
        E_ACCESSDENIED);
    EXPECT_EQ(made, 1);
    // TearDown restores only the registry, so the host's firewall manager is registered again
    // here; later tests in the same process would otherwise keep getting E_ACCESSDENIED.
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(CLSID_NetFwMgr, &mmr::os::CreateHostFirewallManager),
              S_OK);
    // mgr can be passed again because the failed call left it null, so no reference is
    // overwritten.
    EXPECT_EQ(
        CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, mgr.pv()),
        S_OK);
}

}  // namespace
