/*
 * Keeps filter registrations as trees of registry keys and selects the filters that fit a query. A
 * registration is one key below its category's Instance key, with a subkey for each pin and a
 * numbered value for each media type. RegistrationFromRegFilter2 brings both REGFILTER2 layouts
 * into one RegisteredFilter, which WriteRegistration stores and ReadRegistrations parses back.
 * FindMatchingFilters joins the stored records with the built-in ones held in memory, then tests,
 * deduplicates and sorts them. The mutex here guards the built-in list alone; registry access
 * takes no lock in this code.
 */
#include "platform/host/graph/filter_registry.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

using mmr::os::GetRegistry;
using mmr::os::kRegOk;
using mmr::os::RegKey;
using mmr::os::RegRoot;

const HRESULT kNotRegistered = HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND

std::string InstanceRoot(REFCLSID category) {
    return "CLSID\\" + MmrGuidToBracedString(category) + "\\Instance";
}

HRESULT FromRegistry(LONG rc) {
    return rc == kRegOk ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
}

// An open key that closes itself.
class Key {
public:
    Key() = default;
    ~Key() {
        if (key_ != 0)
            GetRegistry().CloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // An object is opened or created once in its life, since key_ holds a single handle and the
    // destructor closes just that one.
    LONG Open(const std::string& path) {
        return GetRegistry().OpenKey(RegRoot::ClassesRoot, path, &key_);
    }
    LONG Create(const std::string& path) {
        return GetRegistry().CreateKey(RegRoot::ClassesRoot, path, &key_);
    }

    LONG SetString(const std::string& name, const std::string& value) {
        return mmr::os::SetStringValue(GetRegistry(), key_, name, value);
    }
    LONG SetDword(const std::string& name, DWORD value) {
        return mmr::os::SetDwordValue(GetRegistry(), key_, name, value);
    }
    // Leaves *out as it was when the value is missing or has another type; ReadPin and ReadFilter
    // rely on this for optional names.
    bool GetString(const std::string& name, std::string* out) {
        std::vector<BYTE> data;
        if (!Read(name, mmr::os::kRegSz, &data))
            return false;
        *out = mmr::os::RegStringFromBytes(data.data(), data.size());
        return true;
    }
    bool GetDword(const std::string& name, DWORD* out) {
        std::vector<BYTE> data;
        // RegDwordFromBytes is given a bare pointer, so the length must be checked first.
        if (!Read(name, mmr::os::kRegDword, &data) || data.size() != 4)
            return false;
        *out = mmr::os::RegDwordFromBytes(data.data());
        return true;
    }

private:
    // Asks for type and size first, then fetches the data into a buffer of that size. A value of
    // the wrong type or above 64 KB is refused before anything is allocated for it.
    bool Read(const std::string& name, DWORD wantType, std::vector<BYTE>* data) {
        DWORD type = 0, size = 0;
        if (GetRegistry().QueryValue(key_, name, &type, nullptr, &size) != kRegOk ||
            type != wantType || size > 64 * 1024)
            return false;
        data->assign(size, 0);
        if (GetRegistry().QueryValue(key_, name, &type, data->data(), &size) != kRegOk)
            return false;
        // The second query reports its own size; trimming to it keeps a value that shrank between
        // the calls from ending in zero padding.
        data->resize(size);
        return true;
    }

    RegKey key_ = 0;
};

// Compares without regard to case, as registry key names do. The casts matter because std::tolower
// is undefined for negative char values, which UTF-8 bytes above 127 can be.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The instance key names under the category, each once. Every registration is a key of its
// own, so processes that register at the same time never overwrite each other's entries.
std::vector<std::string> InstanceNames(REFCLSID category) {
    std::vector<std::string> names;
    RegKey root = 0;
    // A category without an Instance key simply has no registrations, so this gives an empty list
    // and no trace.
    if (GetRegistry().OpenKey(RegRoot::ClassesRoot, InstanceRoot(category), &root) != kRegOk)
        return names;
    std::string name;
    LONG rc = kRegOk;
    for (DWORD i = 0; (rc = GetRegistry().EnumKey(root, i, &name)) == kRegOk; ++i) {
        // Another process may add or remove a key between two calls and shift the rest.
        if (std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return SameName(n, name); }))
            names.push_back(name);
    }
    // Running out of items is the normal end of the loop. Any other code is traced, and the names
    // collected so far are still returned.
    if (rc != mmr::os::kRegNoMoreItems)
        MmrTrace("filter registrations: listing the instance keys failed: %d\n",
                 static_cast<int>(rc));
    GetRegistry().CloseKey(root);
    return names;
}

// ParseTypeText reads this form back by splitting at the first space, which works because a braced
// GUID contains none.
std::string TypeText(const RegisteredType& t) {
    return MmrGuidToBracedString(t.major) + " " + MmrGuidToBracedString(t.minor);
}

// On failure *out may already hold a new major type, so callers must discard it.
bool ParseTypeText(const std::string& text, RegisteredType* out) {
    size_t space = text.find(' ');
    return space != std::string::npos &&
           MmrGuidFromString(std::string_view(text).substr(0, space), &out->major) &&
           MmrGuidFromString(std::string_view(text).substr(space + 1), &out->minor);
}

// Flags, Instances and TypeCount must be present; Name and Category may be missing, but a Category
// that is there has to parse. After a false result the pin may be partly filled, and ReadFilter
// drops it.
bool ReadPin(const std::string& path, RegisteredPin* pin) {
    Key key;
    if (key.Open(path) != kRegOk)
        return false;
    DWORD typeCount = 0;
    if (!key.GetDword("Flags", &pin->flags) || !key.GetDword("Instances", &pin->instances) ||
        !key.GetDword("TypeCount", &typeCount) || typeCount > kMaxRegisteredTypes)
        return false;
    key.GetString("Name", &pin->name);
    std::string category;
    if (key.GetString("Category", &category) && !MmrGuidFromString(category, &pin->category))
        return false;
    // Types are numbered without gaps: a TypeCount of 2 needs both "Type 0" and "Type 1", and a
    // missing or malformed one rejects the pin.
    for (DWORD i = 0; i < typeCount; ++i) {
        std::string text;
        RegisteredType type{};
        if (!key.GetString("Type " + std::to_string(i), &text) || !ParseTypeText(text, &type))
            return false;
        pin->types.push_back(type);
    }
    return true;
}

// All or nothing: one unreadable pin rejects the whole filter, so a query never judges it by an
// incomplete pin list. Only FriendlyName is optional.
bool ReadFilter(const std::string& path, RegisteredFilter* filter) {
    Key key;
    if (key.Open(path) != kRegOk)
        return false;
    std::string clsid;
    DWORD pinCount = 0;
    if (!key.GetString("CLSID", &clsid) || !MmrGuidFromString(clsid, &filter->clsid) ||
        !key.GetDword("Merit", &filter->merit) || !key.GetDword("PinCount", &pinCount) ||
        pinCount > kMaxRegisteredPins)
        return false;
    key.GetString("FriendlyName", &filter->name);
    for (DWORD i = 0; i < pinCount; ++i) {
        RegisteredPin pin;
        if (!ReadPin(path + "\\Pin " + std::to_string(i), &pin))
            return false;
        filter->pins.push_back(std::move(pin));
    }
    return true;
}

// Writes one registration's key and its pin keys.
LONG WriteFilter(const std::string& path, const RegisteredFilter& filter) {
    {
        // The inner block closes the filter's own key before the pin keys are created.
        Key key;
        LONG rc = key.Create(path);
        if (rc == kRegOk)
            rc = key.SetString("FriendlyName", filter.name);
        if (rc == kRegOk)
            rc = key.SetString("CLSID", MmrGuidToBracedString(filter.clsid));
        if (rc == kRegOk)
            rc = key.SetDword("Merit", filter.merit);
        // Written ahead of the pin keys. A reader that comes in between finds a promised pin
        // missing and skips the entry, instead of taking the filter with too few pins.
        if (rc == kRegOk)
            rc = key.SetDword("PinCount", static_cast<DWORD>(filter.pins.size()));
        if (rc != kRegOk)
            return rc;
    }
    for (size_t i = 0; i < filter.pins.size(); ++i) {
        const RegisteredPin& pin = filter.pins[i];
        Key key;
        LONG rc = key.Create(path + "\\Pin " + std::to_string(i));
        // An empty name, like a null category below, is left out rather than stored; ReadPin
        // accepts the absence of either.
        if (rc == kRegOk && !pin.name.empty())
            rc = key.SetString("Name", pin.name);
        if (rc == kRegOk)
            rc = key.SetDword("Flags", pin.flags);
        if (rc == kRegOk)
            rc = key.SetDword("Instances", pin.instances);
        if (rc == kRegOk && pin.category != GUID_NULL)
            rc = key.SetString("Category", MmrGuidToBracedString(pin.category));
        if (rc == kRegOk)
            rc = key.SetDword("TypeCount", static_cast<DWORD>(pin.types.size()));
        // The loop stops at the first failed write, and the check after it returns that error.
        for (size_t t = 0; rc == kRegOk && t < pin.types.size(); ++t)
            rc = key.SetString("Type " + std::to_string(t), TypeText(pin.types[t]));
        if (rc != kRegOk)
            return rc;
    }
    return kRegOk;
}

// A function-local static, like the list below, is constructed on first use, so built-in filters
// can be added during static initialisation whatever the order of the source files.
std::mutex& BuiltinMutex() {
    static std::mutex m;
    return m;
}
std::vector<RegisteredFilter>& Builtins() {
    static std::vector<RegisteredFilter> v;  // guarded by BuiltinMutex()
    return v;
}

// A null name is valid and gives an empty string; false means that the conversion failed.
bool Utf8Name(LPCWSTR name, std::string* out) {
    out->clear();
    if (name == nullptr)
        return true;
    return MmrWideToUtf8(MmrWStringView(name), out);
}

}  // namespace

// A pin without types takes anything, and GUID_NULL matches everything on either side. Major and
// minor must match within the same entry: a pin listing (A, x) and (B, y) does not accept (A, y).
bool RegisteredPin::Accepts(REFGUID major, REFGUID minor) const {
    if (types.empty())
        return true;
    for (const RegisteredType& t : types) {
        bool majorOk = t.major == GUID_NULL || major == GUID_NULL || t.major == major;
        bool minorOk = t.minor == GUID_NULL || minor == GUID_NULL || t.minor == minor;
        if (majorOk && minorOk)
            return true;
    }
    return false;
}

bool RegisteredFilter::HasOutputPin() const {
    return std::any_of(pins.begin(), pins.end(),
                       [](const RegisteredPin& p) { return p.IsOutput(); });
}

// One acceptable type on one input pin is enough. With no types given, having an input pin
// suffices.
bool RegisteredFilter::HasInputFor(const std::vector<RegisteredType>& types) const {
    for (const RegisteredPin& pin : pins) {
        if (pin.IsOutput())
            continue;
        if (types.empty())
            return true;
        for (const RegisteredType& t : types) {
            if (pin.Accepts(t.major, t.minor))
                return true;
        }
    }
    return false;
}

HRESULT RegistrationFromRegFilter2(REFCLSID clsid, LPCWSTR name, const REGFILTER2& rf2,
                                   RegisteredFilter* out) {
    // Built in a local and moved to *out at the end, so a failed conversion leaves the caller's
    // record untouched.
    RegisteredFilter f;
    f.clsid = clsid;
    f.merit = rf2.dwMerit;
    if (!Utf8Name(name, &f.name))
        return E_INVALIDARG;
    auto addTypes = [](RegisteredPin* pin, UINT n, const REGPINTYPES* types) -> HRESULT {
        if (n > kMaxRegisteredTypes)
            return E_INVALIDARG;
        if (n > 0 && types == nullptr)
            return E_POINTER;
        for (UINT i = 0; i < n; ++i) {
            // A null type pointer stays GUID_NULL, which Accepts treats as matching any type.
            RegisteredType t{GUID_NULL, GUID_NULL};
            if (types[i].clsMajorType != nullptr)
                t.major = *types[i].clsMajorType;
            if (types[i].clsMinorType != nullptr)
                t.minor = *types[i].clsMinorType;
            pin->types.push_back(t);
        }
        return S_OK;
    };
    // Either version's pin array: within the limit and there when it has pins.
    auto checkPins = [](ULONG n, const void* pins) -> HRESULT {
        if (n > kMaxRegisteredPins)
            return E_INVALIDARG;
        return n > 0 && pins == nullptr ? E_POINTER : S_OK;
    };
    if (rf2.dwVersion == 1) {
        if (HRESULT hr = checkPins(rf2.cPins, rf2.rgPins); FAILED(hr))
            return hr;
        for (ULONG i = 0; i < rf2.cPins; ++i) {
            const REGFILTERPINS& p = rf2.rgPins[i];
            RegisteredPin pin;
            if (!Utf8Name(p.strName, &pin.name))
                return E_INVALIDARG;
            // Version 1 describes a pin by separate BOOLs; they are folded into the version 2 flag
            // bits so that later code handles one form. A pin with bOutput and bMany set gets
            // REG_PINFLAG_B_OUTPUT | REG_PINFLAG_B_MANY.
            pin.flags = (p.bZero ? REG_PINFLAG_B_ZERO : 0) |
                        (p.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                        (p.bMany ? REG_PINFLAG_B_MANY : 0) | (p.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
            // The version 1 structure carries no instance count.
            pin.instances = 1;
            HRESULT hr = addTypes(&pin, p.nMediaTypes, p.lpMediaType);
            if (FAILED(hr))
                return hr;
            f.pins.push_back(std::move(pin));
        }
    } else if (rf2.dwVersion == 2) {
        if (HRESULT hr = checkPins(rf2.cPins2, rf2.rgPins2); FAILED(hr))
            return hr;
        for (ULONG i = 0; i < rf2.cPins2; ++i) {
            const REGFILTERPINS2& p = rf2.rgPins2[i];
            RegisteredPin pin;
            // Bits outside these four are dropped, so they never reach the registry. Version 2
            // pins have no name, and the field stays empty.
            pin.flags = p.dwFlags & (REG_PINFLAG_B_ZERO | REG_PINFLAG_B_RENDERER |
                                     REG_PINFLAG_B_MANY | REG_PINFLAG_B_OUTPUT);
            pin.instances = p.cInstances;
            if (p.clsPinCategory != nullptr)
                pin.category = *p.clsPinCategory;
            HRESULT hr = addTypes(&pin, p.nMediaTypes, p.lpMediaType);
            if (FAILED(hr))
                return hr;
            f.pins.push_back(std::move(pin));
        }
    } else {
        MmrTrace("RegisterFilter: REGFILTER2 version %u: E_INVALIDARG\n",
                 static_cast<unsigned>(rf2.dwVersion));
        return E_INVALIDARG;
    }
    *out = std::move(f);
    return S_OK;
}

HRESULT WriteRegistration(REFCLSID category, const std::string& instance,
                          const RegisteredFilter& filter) {
    // The default must stay the same as InstanceName's in the mapper, or UnregisterFilter would
    // look under another key.
    const std::string name = instance.empty() ? MmrGuidToBracedString(filter.clsid) : instance;
    if (name.find('\\') != std::string::npos)
        return E_INVALIDARG;  // would name a subkey
    const std::string path = InstanceRoot(category) + "\\" + name;
    // A registration replaces the earlier one whole, so no pin of it lingers.
    LONG rc = GetRegistry().DeleteKeyTree(RegRoot::ClassesRoot, path);
    // Finding nothing to delete is the normal case for a first registration. Any other error ends
    // the call before something is written over the remains of the old entry.
    if (rc != kRegOk && rc != mmr::os::kRegNotFound)
        return FromRegistry(rc);
    rc = WriteFilter(path, filter);
    if (rc != kRegOk)
        GetRegistry().DeleteKeyTree(RegRoot::ClassesRoot, path);  // no half entry stays listed
    // Reports the result of the write; whether the clean-up after a failure succeeded is not
    // returned.
    return FromRegistry(rc);
}

// The instance must not be empty, as the path would then stop at the Instance key that holds the
// category's registrations. UnregisterFilter ensures this through InstanceName.
HRESULT DeleteRegistration(REFCLSID category, const std::string& instance) {
    const std::string path = InstanceRoot(category) + "\\" + instance;
    LONG rc = GetRegistry().DeleteKeyTree(RegRoot::ClassesRoot, path);
    if (rc == mmr::os::kRegNotFound)
        return kNotRegistered;
    return FromRegistry(rc);
}

std::vector<RegisteredFilter> ReadRegistrations(REFCLSID category) {
    std::vector<RegisteredFilter> out;
    // Records come back in the order the registry lists their keys. An unreadable one costs only
    // itself, not the rest of the list.
    for (const std::string& name : InstanceNames(category)) {
        RegisteredFilter f;
        if (ReadFilter(InstanceRoot(category) + "\\" + name, &f))
            out.push_back(std::move(f));
        else
            MmrTrace("filter registration %s is unreadable: skipped\n", name.c_str());
    }
    return out;
}

void AddBuiltinRegistration(const RegisteredFilter& filter) {
    std::lock_guard<std::mutex> hold(BuiltinMutex());
    auto& v = Builtins();
    auto it = std::find_if(v.begin(), v.end(),
                           [&](const RegisteredFilter& f) { return f.clsid == filter.clsid; });
    // Adding a class id again replaces its record in place, so each class appears once and keeps
    // its position.
    if (it != v.end())
        *it = filter;
    else
        v.push_back(filter);
}

std::vector<RegisteredFilter> BuiltinRegistrations() {
    std::lock_guard<std::mutex> hold(BuiltinMutex());
    // Returns a copy made under the lock, which the caller may then read or move from without
    // holding it.
    return Builtins();
}

std::vector<RegisteredFilter> FindMatchingFilters(const FilterQuery& query) {
    std::vector<RegisteredFilter> all = ReadRegistrations(CLSID_LegacyAmFilterCategory);
    for (RegisteredFilter& b : BuiltinRegistrations()) {
        // A stored registration hides the built-in one of the same class, even if it then fails
        // the query. If a class is stored with a merit below minMerit, its built-in record does
        // not step in and the class is not listed.
        bool shadowed = std::any_of(all.begin(), all.end(),
                                    [&](const RegisteredFilter& f) { return f.clsid == b.clsid; });
        if (!shadowed)
            all.push_back(std::move(b));
    }
    std::vector<RegisteredFilter> out;
    for (RegisteredFilter& f : all) {
        if (f.merit < query.minMerit)
            continue;
        if (query.needOutput && !f.HasOutputPin())
            continue;
        // Given types are tested even when needInput is false. With needInput and no types, the
        // filter just has to have an input pin.
        if ((query.needInput || !query.inputTypes.empty()) && !f.HasInputFor(query.inputTypes))
            continue;
        // A class may be registered under several instances. The first one to pass the tests above
        // is listed, so an instance that fails does not block a later one.
        if (std::any_of(out.begin(), out.end(),
                        [&](const RegisteredFilter& o) { return o.clsid == f.clsid; }))
            continue;
        out.push_back(std::move(f));
    }
    // A stable sort keeps the earlier order among equal merits, so stored registrations stay ahead
    // of built-in ones. Merits 5 (stored), 9 (stored) and 5 (built-in) come out as 9, 5 (stored),
    // 5 (built-in).
    std::stable_sort(
        out.begin(), out.end(),
        [](const RegisteredFilter& a, const RegisteredFilter& b) { return a.merit > b.merit; });
    return out;
}

}  // namespace mmr::host
