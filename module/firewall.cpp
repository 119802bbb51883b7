/*
 * Walks a fixed table of media programs and adds each to, or removes it from, the firewall's list
 * of authorised applications through COM. UpdateFirewallExceptions sets up COM, fetches the
 * current profile once and hands it to WindowsFirewallAddApp for each row, which first asks
 * WindowsFirewallAppIsEnabled whether there is anything to do. Failures travel upward as HRESULTs
 * and can be printed at more than one level, innermost first, so a single fault may give several
 * lines.
 */
#include "module/firewall.h"

#include <cstdio>
#include <string>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/wstring.h"

namespace mmr::module {

const FirewallApp kFirewallApps[3] = {
    {MMR_WIDE("%ProgramFiles%\\Windows Media Player\\wmplayer.exe"),
     MMR_WIDE("Windows Media Player")},
    {MMR_WIDE("%ProgramFiles%\\Windows Media Player\\mplayer2.exe"),
     MMR_WIDE("Windows Media Player")},
    {MMR_WIDE("%ProgramFiles%\\Internet Explorer\\iexplore.exe"), MMR_WIDE("Internet Explorer")},
};

namespace {

// "<what> failed: 0x%08lx\n" on standard output.
HRESULT Failed(const char* what, HRESULT hr) {
    // The cast through ULONG drops the sign before widening, so where unsigned long has 64 bits
    // E_OUTOFMEMORY still prints as 0x8007000e, without leading f digits.
    std::printf("%s failed: 0x%08lx\n", what, static_cast<unsigned long>(static_cast<ULONG>(hr)));
    return hr;
}

// "Authorized application %lS is <state> in the firewall.\n"; the name goes out as UTF-8
// in both builds (host wide strings are UTF-16, which printf's %ls does not take).
void PrintApp(const WCHAR* imageFileName, const char* state) {
    std::string name;
    MmrWideToUtf8(imageFileName, &name);
    std::printf("Authorized application %s is %s in the firewall.\n", name.c_str(), state);
}

// Accepts null and clears the caller's pointer, so one cleanup block serves however many steps
// were reached.
template <typename T>
void Release(T*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

}  // namespace

HRESULT WindowsFirewallInitialize(INetFwProfile** profile) {
    *profile = nullptr;
    INetFwMgr* manager = nullptr;
    INetFwPolicy* policy = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr,
                                  reinterpret_cast<void**>(&manager));
    // Each condition makes the next call only if the one before succeeded, and hr keeps the first
    // failure for the return.
    if (FAILED(hr)) {
        Failed("CoCreateInstance", hr);
    } else if (FAILED(hr = manager->get_LocalPolicy(&policy))) {
        Failed("get_LocalPolicy", hr);
    } else if (FAILED(hr = policy->get_CurrentProfile(profile))) {
        Failed("get_CurrentProfile", hr);
        *profile = nullptr;
    }
    // The profile holds its own reference for the caller, so the objects it was reached through
    // can go here.
    Release(policy);
    Release(manager);
    return hr;
}

HRESULT WindowsFirewallAppIsEnabled(INetFwProfile* profile, const WCHAR* imageFileName,
                                    BOOL* enabled) {
    *enabled = FALSE;
    INetFwAuthorizedApplications* apps = nullptr;
    HRESULT hr = profile->get_AuthorizedApplications(&apps);
    if (FAILED(hr))
        return Failed("get_AuthorizedApplications", hr);
    BSTR image = SysAllocString(imageFileName);
    if (image == nullptr) {
        Release(apps);
        return Failed("SysAllocString", E_OUTOFMEMORY);
    }
    INetFwAuthorizedApplication* app = nullptr;
    if (SUCCEEDED(apps->Item(image, &app)) && app != nullptr) {
        VARIANT_BOOL on = VARIANT_FALSE;
        hr = app->get_Enabled(&on);
        if (FAILED(hr)) {
            Failed("get_Enabled", hr);
        } else if (on != VARIANT_FALSE) {
            *enabled = TRUE;
            PrintApp(imageFileName, "enabled");
        } else {
            PrintApp(imageFileName, "disabled");
        }
    } else {
        // A failed lookup counts as "not listed". Resetting hr to success lets
        // WindowsFirewallAddApp go on to add the program; returning the lookup's error would stop
        // it.
        hr = S_OK;
        PrintApp(imageFileName, "disabled");
    }
    SysFreeString(image);
    Release(app);
    Release(apps);
    return hr;
}

HRESULT WindowsFirewallAddApp(INetFwProfile* profile, const WCHAR* imageFileName, const WCHAR* name,
                              bool add) {
    BOOL enabled = FALSE;
    HRESULT hr = WindowsFirewallAppIsEnabled(profile, imageFileName, &enabled);
    if (FAILED(hr))
        return Failed("WindowsFirewallAppIsEnabled", hr);
    // Removing leaves an entry an administrator has disabled in place.
    if ((add && enabled) || (!add && !enabled))
        return S_OK;

    INetFwAuthorizedApplications* apps = nullptr;
    INetFwAuthorizedApplication* app = nullptr;
    BSTR image = nullptr;
    BSTR appName = nullptr;
    if (FAILED(hr = profile->get_AuthorizedApplications(&apps))) {
        Failed("get_AuthorizedApplications", hr);
    } else if (FAILED(hr = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr,
                                            CLSCTX_INPROC_SERVER, IID_INetFwAuthorizedApplication,
                                            reinterpret_cast<void**>(&app)))) {
        Failed("CoCreateInstance", hr);
    } else if ((image = SysAllocString(imageFileName)) == nullptr) {
        hr = Failed("SysAllocString", E_OUTOFMEMORY);
    } else if (add) {
        if (FAILED(hr = app->put_ProcessImageFileName(image))) {
            Failed("put_ProcessImageFileName", hr);
        } else if ((appName = SysAllocString(name)) == nullptr || SysStringLen(appName) == 0) {
            // hr still holds the success of put_ProcessImageFileName here, so the failure code has
            // to be set by hand. An empty name takes this branch too.
            hr = Failed("SysAllocString", E_OUTOFMEMORY);
        } else if (FAILED(hr = app->put_Name(appName))) {
            Failed("put_Name", hr);
        } else if (FAILED(hr = apps->Add(app))) {
            Failed("Add", hr);
        } else {
            PrintApp(imageFileName, "now enabled");
        }
    } else {
        // Removal is keyed by the image name alone. A failure is not printed here but by the loop
        // in UpdateFirewallExceptions.
        hr = apps->Remove(image);
    }
    SysFreeString(appName);
    SysFreeString(image);
    Release(app);
    Release(apps);
    return hr;
}

int UpdateFirewallExceptions(bool add) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    INetFwProfile* profile = nullptr;
    // RPC_E_CHANGED_MODE means the thread already runs COM in another apartment model, which is
    // usable, so the work goes ahead.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        Failed("CoInitializeEx", init);
    } else if (HRESULT hr = WindowsFirewallInitialize(&profile); FAILED(hr)) {
        Failed("WindowsFirewallInitialize", hr);
    } else {
        for (const FirewallApp& app : kFirewallApps) {
            hr = WindowsFirewallAddApp(profile, app.imageFileName, app.name, add);
            if (FAILED(hr)) {
                Failed("WindowsFirewallAddApp", hr);
                // The first failure ends the loop: if the second program fails, the first keeps
                // its change and the third is not tried.
                break;
            }
        }
    }
    // The profile is a COM object, so it must be released before CoUninitialize.
    Release(profile);
    // S_FALSE (already initialised) also counts as success and needs its matching call;
    // RPC_E_CHANGED_MODE took no reference and must not be balanced.
    if (SUCCEEDED(init))
        CoUninitialize();
    std::fflush(stdout);
    return 0;
}

}  // namespace mmr::module
