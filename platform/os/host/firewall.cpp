// The host firewall stand-in's COM objects: manager → policy → profile → authorised
// applications, each a dispatch interface without late binding. Applications returned by
// Item are live: changing one changes the firewall, as on Windows; a new application
// changes nothing until it is added.
#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "platform/com/bstr.h"
#include "platform/com/hresult.h"
#include "platform/com/wstring.h"
#include "platform/os/firewall.h"
#include "platform/os/host/firewall_store.h"

namespace mmr::os {
namespace {

using firewall::AppRecord;

// IUnknown and IDispatch of one firewall interface I.
template <class I>
class FwObject : public I {
public:
    // Copying is barred because the reference count belongs to this one object; a copy would carry
    // a count that no caller holds.
    FwObject() = default;
    FwObject(const FwObject&) = delete;
    FwObject& operator=(const FwObject&) = delete;

    // Gives the same pointer for IUnknown, IDispatch and the interface that Iid() names, which
    // keeps the object's COM identity stable. On any other id *ppv is nulled, so a caller never
    // goes on with a stale pointer.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, Iid())) {
            *ppv = static_cast<I*>(this);
            // The pointer handed out carries its own reference, which the receiver gives back with
            // Release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is held in a local because refs_ no longer exists after `delete this`. As
        // the decrement is atomic, just one thread can see it reach 0.
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

    // Zero tells automation callers that there is no type information to fetch, in line with the
    // E_NOTIMPL of the three calls below.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info != nullptr)
            *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }

protected:
    // Virtual so that `delete this` in Release runs the destructor of the concrete class, which
    // may own strings and a mutex.
    virtual ~FwObject() = default;
    virtual const IID& Iid() const = 0;

private:
    // Starts at 1, the creator's own reference, which Make drops once QueryInterface has had its
    // turn.
    std::atomic<ULONG> refs_{1};
};

// Hands out a new object (created with one reference) as riid.
template <class T, class... Args>
HRESULT Make(REFIID riid, void** ppv, Args&&... args) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The nothrow form turns a failed allocation of the object into E_OUTOFMEMORY below, as
    // callers of a COM interface expect an HRESULT.
    T* obj = new (std::nothrow) T(std::forward<Args>(args)...);
    if (obj == nullptr)
        return E_OUTOFMEMORY;
    // On success the count goes 1, 2 and back to 1, leaving the caller as sole owner. If riid is
    // not supported it goes from 1 to 0, so the Release frees the object and *ppv stays null.
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
}

// BSTR in and out. A null BSTR is the empty string, as automation treats it.
HRESULT FromBstr(BSTR in, std::string* out) {
    out->clear();
    if (in == nullptr)
        return S_OK;
    // The length comes from the BSTR itself and not from a terminator, so embedded zero characters
    // are part of the text. Text that cannot be converted is the caller's error, hence
    // E_INVALIDARG.
    return MmrWideToUtf8(MmrWStringView(in, SysStringLen(in)), out) ? S_OK : E_INVALIDARG;
}

// The same, refusing empty text (an image file name or an address list must name something).
HRESULT FromNonEmptyBstr(BSTR in, std::string* out) {
    HRESULT hr = FromBstr(in, out);
    // A conversion failure keeps its own code; success with empty text, which includes a null
    // BSTR, becomes E_INVALIDARG.
    return SUCCEEDED(hr) && out->empty() ? E_INVALIDARG : hr;
}

// Reads one text property of an application object.
HRESULT ReadText(INetFwAuthorizedApplication* app,
                 HRESULT (STDMETHODCALLTYPE INetFwAuthorizedApplication::*get)(BSTR*),
                 std::string* out) {
    // Null to begin with, so the SysFreeString below is harmless when the getter fails without
    // storing anything.
    BSTR text = nullptr;
    HRESULT hr = (app->*get)(&text);
    if (SUCCEEDED(hr))
        hr = FromBstr(text, out);
    // The getter passes ownership of the string to its caller, so it is freed here whether or not
    // the conversion worked.
    SysFreeString(text);
    return hr;
}

// Makes a new BSTR that the caller must free with SysFreeString. *out is null after every failure
// past the pointer check, and an empty string gives a zero-length BSTR.
HRESULT ToBstr(const std::string& in, BSTR* out) {
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    MmrWString wide;
    if (!MmrUtf8ToWide(in, &wide))
        return E_FAIL;  // the store holds text that is not UTF-8
    *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// VARIANT_TRUE is -1 and not 1, so a plain cast from bool would give callers that compare with
// VARIANT_TRUE the wrong answer.
VARIANT_BOOL ToVariantBool(bool b) {
    return b ? VARIANT_TRUE : VARIANT_FALSE;
}

// Works in two modes fixed at construction. A default-made object keeps its properties in memory
// until FwApplications::Add reads them; one made from a profile and a record, as Item does, also
// writes each change to the store.
class FwApplication final : public FwObject<INetFwAuthorizedApplication> {
public:
    FwApplication() = default;
    // An application of the firewall's list: changes are written through.
    FwApplication(NET_FW_PROFILE_TYPE profile, const AppRecord& rec)
        : rec_(rec), listed_(true), profile_(profile) {}

    STDMETHODIMP get_Name(BSTR* name) override { return ToBstr(Get().name, name); }
    STDMETHODIMP put_Name(BSTR name) override {
        std::string v;
        HRESULT hr = FromBstr(name, &v);
        // The text is converted before Change takes the lock, so bad input is refused with neither
        // the record nor the store touched.
        return FAILED(hr) ? hr : Change([&](AppRecord& r) { r.name = v; });
    }
    STDMETHODIMP get_ProcessImageFileName(BSTR* image) override {
        return ToBstr(Get().image, image);
    }
    STDMETHODIMP put_ProcessImageFileName(BSTR image) override {
        std::string v;
        HRESULT hr = FromNonEmptyBstr(image, &v);
        if (FAILED(hr))
            return hr;
        // This setter does not go through Change, because a new image name means a new store key
        // and not just new values under the old one.
        std::lock_guard<std::mutex> g(mu_);
        if (!listed_) {
            rec_.image = v;
            return S_OK;
        }
        // A listed application is keyed by its image: move the entry.
        AppRecord moved = rec_;
        moved.image = v;
        // The new entry is written before the old one is deleted, so a failed save leaves the old
        // entry in place.
        hr = firewall::SaveApp(profile_, moved);
        // When the two names share one entry, as C:\App\a.exe and c:/app/A.EXE do, the save has
        // already replaced it, and deleting the old name would remove what was just written.
        if (SUCCEEDED(hr) && !firewall::SameEntry(rec_.image, v))
            hr = firewall::DeleteApp(profile_, rec_.image);
        if (SUCCEEDED(hr))
            rec_ = moved;
        return hr;
    }
    STDMETHODIMP get_IpVersion(NET_FW_IP_VERSION* v) override {
        if (v == nullptr)
            return E_POINTER;
        *v = Get().ip_version;
        return S_OK;
    }
    STDMETHODIMP put_IpVersion(NET_FW_IP_VERSION v) override {
        // The MAX enumerator is one past the last valid value, so it is refused too. LoadApp
        // applies the same upper limit to what it reads back.
        if (v < NET_FW_IP_VERSION_V4 || v >= NET_FW_IP_VERSION_MAX)
            return E_INVALIDARG;
        return Change([&](AppRecord& r) { r.ip_version = v; });
    }
    STDMETHODIMP get_Scope(NET_FW_SCOPE* v) override {
        if (v == nullptr)
            return E_POINTER;
        *v = Get().scope;
        return S_OK;
    }
    STDMETHODIMP put_Scope(NET_FW_SCOPE v) override {
        if (v < NET_FW_SCOPE_ALL || v >= NET_FW_SCOPE_MAX)
            return E_INVALIDARG;
        return Change([&](AppRecord& r) { r.scope = v; });
    }
    STDMETHODIMP get_RemoteAddresses(BSTR* addrs) override {
        return ToBstr(Get().remote_addresses, addrs);
    }
    STDMETHODIMP put_RemoteAddresses(BSTR addrs) override {
        std::string v;
        HRESULT hr = FromNonEmptyBstr(addrs, &v);
        if (FAILED(hr))
            return hr;
        return Change([&](AppRecord& r) { r.remote_addresses = v; });
    }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* enabled) override {
        if (enabled == nullptr)
            return E_POINTER;
        *enabled = ToVariantBool(Get().enabled);
        return S_OK;
    }
    STDMETHODIMP put_Enabled(VARIANT_BOOL enabled) override {
        // Whatever is not VARIANT_FALSE counts as true, so a caller passing 1 instead of -1 still
        // enables the entry.
        return Change([&](AppRecord& r) { r.enabled = enabled != VARIANT_FALSE; });
    }

private:
    const IID& Iid() const override { return IID_INetFwAuthorizedApplication; }

    // Returns a copy taken under the lock, so getters can convert it to a BSTR or pick a field
    // without holding mu_. Must not be called with mu_ held, since the mutex is not recursive.
    AppRecord Get() {
        std::lock_guard<std::mutex> g(mu_);
        return rec_;
    }

    // Applies `edit` to a copy and commits the copy only after the store has accepted it, so a
    // failed change leaves the properties as they were. `edit` runs with mu_ held and must leave
    // the image alone, because the entry is looked up under the old name; put_ProcessImageFileName
    // handles that case.
    template <class F>
    HRESULT Change(F edit) {
        std::lock_guard<std::mutex> g(mu_);
        AppRecord next = rec_;
        edit(next);
        if (listed_) {
            // Removed meanwhile: do not bring it back.
            AppRecord current;
            // Only the result matters here, not the loaded record. SaveApp creates missing keys,
            // so without this test put_Enabled on an application that Remove has dropped would
            // list it again; now it returns the file-not-found error.
            HRESULT hr = firewall::LoadApp(profile_, rec_.image, &current);
            if (SUCCEEDED(hr))
                hr = firewall::SaveApp(profile_, next);
            if (FAILED(hr))
                return hr;
        }
        rec_ = next;
        return S_OK;
    }

    std::mutex mu_;
    AppRecord rec_;  // guarded by mu_
    // Constant for the object's life: adding an unlisted application stores a snapshot and does
    // not turn the object itself into a listed one.
    const bool listed_ = false;
    const NET_FW_PROFILE_TYPE profile_ = NET_FW_PROFILE_STANDARD;
};

// Holds nothing but the profile; each call goes to the store, so separate list objects for one
// profile show the same entries.
class FwApplications final : public FwObject<INetFwAuthorizedApplications> {
public:
    explicit FwApplications(NET_FW_PROFILE_TYPE profile) : profile_(profile) {}

    STDMETHODIMP get_Count(LONG* count) override {
        if (count == nullptr)
            return E_POINTER;
        return firewall::CountApps(profile_, count);
    }
    // Takes the application's properties as they are now; later changes to `app` do not
    // reach the list (Item gives the listed one).
    STDMETHODIMP Add(INetFwAuthorizedApplication* app) override {
        if (app == nullptr)
            return E_POINTER;
        // The properties are read through the public interface, so an implementation of
        // INetFwAuthorizedApplication other than FwApplication works as well. After the first
        // failure the remaining reads are skipped and nothing is stored.
        AppRecord rec;
        VARIANT_BOOL enabled = VARIANT_TRUE;
        HRESULT hr =
            ReadText(app, &INetFwAuthorizedApplication::get_ProcessImageFileName, &rec.image);
        if (SUCCEEDED(hr) && rec.image.empty())
            hr = E_INVALIDARG;  // an application is known by its image file name
        if (SUCCEEDED(hr))
            hr = ReadText(app, &INetFwAuthorizedApplication::get_Name, &rec.name);
        if (SUCCEEDED(hr))
            hr = ReadText(app, &INetFwAuthorizedApplication::get_RemoteAddresses,
                          &rec.remote_addresses);
        if (SUCCEEDED(hr))
            hr = app->get_Enabled(&enabled);
        // Also runs after a failed read, which does no harm because the record is dropped just
        // below.
        rec.enabled = enabled != VARIANT_FALSE;
        if (SUCCEEDED(hr))
            hr = app->get_Scope(&rec.scope);
        if (SUCCEEDED(hr))
            hr = app->get_IpVersion(&rec.ip_version);
        if (FAILED(hr))
            return hr;
        // An entry with the same image name is replaced, so adding an application twice still
        // leaves one entry.
        return firewall::SaveApp(profile_, rec);
    }
    STDMETHODIMP Remove(BSTR image) override {
        std::string name;
        HRESULT hr = FromNonEmptyBstr(image, &name);
        if (FAILED(hr))
            return hr;
        return firewall::DeleteApp(profile_, name);
    }
    STDMETHODIMP Item(BSTR image, INetFwAuthorizedApplication** app) override {
        if (app == nullptr)
            return E_POINTER;
        *app = nullptr;
        std::string name;
        HRESULT hr = FromNonEmptyBstr(image, &name);
        if (FAILED(hr))
            return hr;
        AppRecord rec;
        hr = firewall::LoadApp(profile_, name, &rec);
        if (FAILED(hr))
            return hr;
        // The record goes in with its profile, which selects the constructor for listed
        // applications and makes later put_ calls reach the store.
        return Make<FwApplication>(IID_INetFwAuthorizedApplication, reinterpret_cast<void**>(app),
                                   profile_, rec);
    }
    STDMETHODIMP get__NewEnum(IUnknown** e) override {
        if (e != nullptr)
            *e = nullptr;
        return E_NOTIMPL;  // nothing here enumerates the list
    }

private:
    const IID& Iid() const override { return IID_INetFwAuthorizedApplications; }
    const NET_FW_PROFILE_TYPE profile_;
};

// A view of one profile's switches and list. The type is DOMAIN or STANDARD by now, as
// GetProfileByType has resolved CURRENT.
class FwProfile final : public FwObject<INetFwProfile> {
public:
    explicit FwProfile(NET_FW_PROFILE_TYPE type) : type_(type) {}

    STDMETHODIMP get_Type(NET_FW_PROFILE_TYPE* type) override {
        if (type == nullptr)
            return E_POINTER;
        *type = type_;
        return S_OK;
    }
    STDMETHODIMP get_FirewallEnabled(VARIANT_BOOL* v) override {
        // The second argument is what is reported while no value is stored: the firewall is on by
        // default, and the other three switches are off. Getter and setter must use the same value
        // name.
        return GetSwitch("EnableFirewall", true, v);
    }
    STDMETHODIMP put_FirewallEnabled(VARIANT_BOOL v) override {
        // The switch is stored as 1 or 0, so a caller's 1 is read back as VARIANT_TRUE, that is
        // -1.
        return firewall::SetSwitch(type_, "EnableFirewall", v != VARIANT_FALSE);
    }
    STDMETHODIMP get_ExceptionsNotAllowed(VARIANT_BOOL* v) override {
        return GetSwitch("DoNotAllowExceptions", false, v);
    }
    STDMETHODIMP put_ExceptionsNotAllowed(VARIANT_BOOL v) override {
        return firewall::SetSwitch(type_, "DoNotAllowExceptions", v != VARIANT_FALSE);
    }
    STDMETHODIMP get_NotificationsDisabled(VARIANT_BOOL* v) override {
        return GetSwitch("DisableNotifications", false, v);
    }
    STDMETHODIMP put_NotificationsDisabled(VARIANT_BOOL v) override {
        return firewall::SetSwitch(type_, "DisableNotifications", v != VARIANT_FALSE);
    }
    STDMETHODIMP get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL* v) override {
        return GetSwitch("DisableUnicastResponsesToMulticastBroadcast", false, v);
    }
    STDMETHODIMP put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL v) override {
        return firewall::SetSwitch(type_, "DisableUnicastResponsesToMulticastBroadcast",
                                   v != VARIANT_FALSE);
    }
    // Parts of a profile the stand-in does not model.
    STDMETHODIMP get_RemoteAdminSettings(INetFwRemoteAdminSettings** out) override {
        return NotModelled(out);
    }
    STDMETHODIMP get_IcmpSettings(INetFwIcmpSettings** out) override { return NotModelled(out); }
    STDMETHODIMP get_GloballyOpenPorts(INetFwOpenPorts** out) override { return NotModelled(out); }
    STDMETHODIMP get_Services(INetFwServices** out) override { return NotModelled(out); }

    STDMETHODIMP get_AuthorizedApplications(INetFwAuthorizedApplications** apps) override {
        return Make<FwApplications>(IID_INetFwAuthorizedApplications,
                                    reinterpret_cast<void**>(apps), type_);
    }

private:
    const IID& Iid() const override { return IID_INetFwProfile; }

    HRESULT GetSwitch(const char* name, bool fallback, VARIANT_BOOL* v) {
        if (v == nullptr)
            return E_POINTER;
        // Preset to the default so that *v gets a defined value whatever the store call returns.
        bool on = fallback;
        HRESULT hr = firewall::GetSwitch(type_, name, fallback, &on);
        *v = ToVariantBool(on);
        return hr;
    }

    // Nulls the out pointer before refusing, so callers that test the pointer instead of the
    // result also see that there is no object.
    template <class T>
    static HRESULT NotModelled(T** out) {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        return E_NOTIMPL;
    }

    const NET_FW_PROFILE_TYPE type_;
};

class FwPolicy final : public FwObject<INetFwPolicy> {
public:
    STDMETHODIMP get_CurrentProfile(INetFwProfile** profile) override {
        return GetProfileByType(NET_FW_PROFILE_CURRENT, profile);
    }
    STDMETHODIMP GetProfileByType(NET_FW_PROFILE_TYPE type, INetFwProfile** profile) override {
        if (profile == nullptr)
            return E_POINTER;
        *profile = nullptr;
        if (type == NET_FW_PROFILE_CURRENT)
            type = NET_FW_PROFILE_STANDARD;  // the host is never on a domain network
        // Tested after CURRENT has been replaced, so only the two profiles with a key of their own
        // in the store get through.
        if (type != NET_FW_PROFILE_DOMAIN && type != NET_FW_PROFILE_STANDARD)
            return E_INVALIDARG;
        return Make<FwProfile>(IID_INetFwProfile, reinterpret_cast<void**>(profile), type);
    }

private:
    const IID& Iid() const override { return IID_INetFwPolicy; }
};

class FwMgr final : public FwObject<INetFwMgr> {
public:
    STDMETHODIMP get_LocalPolicy(INetFwPolicy** policy) override {
        return Make<FwPolicy>(IID_INetFwPolicy, reinterpret_cast<void**>(policy));
    }
    // Must agree with FwPolicy::GetProfileByType, which turns CURRENT into the standard profile.
    STDMETHODIMP get_CurrentProfileType(NET_FW_PROFILE_TYPE* type) override {
        if (type == nullptr)
            return E_POINTER;
        *type = NET_FW_PROFILE_STANDARD;
        return S_OK;
    }
    // Clears the store for both profiles. Objects already handed out stay valid, but a listed
    // application then refuses most changes because its entry is gone.
    STDMETHODIMP RestoreDefaults() override { return firewall::RestoreDefaults(); }
    // Traffic decisions need a real firewall; the stand-in only keeps its lists.
    STDMETHODIMP IsPortAllowed(BSTR, NET_FW_IP_VERSION, LONG, BSTR, NET_FW_IP_PROTOCOL, VARIANT*,
                               VARIANT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP IsIcmpTypeAllowed(NET_FW_IP_VERSION, BSTR, BYTE, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }

private:
    const IID& Iid() const override { return IID_INetFwMgr; }
};

}  // namespace

HRESULT CreateHostFirewallManager(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv != nullptr)
        *ppv = nullptr;
    // Aggregation would need an inner IUnknown that defers to `outer`, which FwObject does not
    // have.
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    // A null ppv is refused inside Make with E_POINTER, so it needs no test of its own here.
    return Make<FwMgr>(riid, ppv);
}

HRESULT CreateHostAuthorizedApplication(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv != nullptr)
        *ppv = nullptr;
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    // Passing no arguments selects the default constructor, so the object is unlisted and its
    // setters touch only memory.
    return Make<FwApplication>(riid, ppv);
}

}  // namespace mmr::os
