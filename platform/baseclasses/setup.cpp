/*
 * Writes or removes a module's COM class keys and enters or withdraws its filters with the filter
 * mapper. RegisterTemplates drives the work: it checks the whole table, writes the class keys,
 * then passes each template's setup data to AMovieSetupRegisterFilter2; when unregistering, the
 * mapper entries go before the keys. The mapper comes from MapperHolder, which asks the
 * replaceable factory or else the system and lets go of it at the end of its scope. The run stops
 * at the first failure, and steps already done are not undone.
 */
#include "platform/baseclasses/setup.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "platform/baseclasses/factory.h"
#include "platform/com/activation.h"
#include "platform/os/module_info.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::kit {
namespace {

using mmr::os::RegKey;
using mmr::os::RegRoot;

// Function-local statics are built on first use, so a factory can be set even while other static
// objects are still being initialised.
std::mutex& MapperFactoryMutex() {
    static std::mutex m;
    return m;
}
FilterMapperFactory& MapperFactoryOverride() {
    static FilterMapperFactory f;  // guarded by MapperFactoryMutex()
    return f;
}

HRESULT CreateSystemFilterMapper(IFilterMapper2** ppMapper) {
#if defined(_WIN32) || defined(MMR_KIT_HAS_HOST_COM)
    return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                            reinterpret_cast<void**>(ppMapper));
#else
    (void)ppMapper;
    MmrTrace("no COM run time in this build to create the filter mapper: REGDB_E_CLASSNOTREG");
    return REGDB_E_CLASSNOTREG;
#endif
}

// Holds a filter mapper from the factory in use, with COM initialised around the system's.
class MapperHolder {
public:
    MapperHolder() {
        FilterMapperFactory factory;
        {
            // The factory is copied under the mutex but called after it is dropped, so a factory
            // that calls SetFilterMapperFactory does not deadlock on this non-recursive mutex.
            std::lock_guard<std::mutex> hold(MapperFactoryMutex());
            factory = MapperFactoryOverride();
        }
        // A mapper from a factory gets no COM initialisation here; m_comInit stays false and the
        // destructor uninitialises nothing.
        if (factory) {
            m_hr = factory(&m_mapper);
            return;
        }
#if defined(_WIN32) || defined(MMR_KIT_HAS_HOST_COM)
        // S_FALSE (COM already initialised on this thread) counts as success and must be balanced
        // too. A failure, such as a thread in another apartment mode, must not be balanced, and
        // creation is still attempted.
        m_comInit = SUCCEEDED(CoInitialize(nullptr));
#endif
        m_hr = CreateSystemFilterMapper(&m_mapper);
    }
    ~MapperHolder() {
        // The release comes before CoUninitialize, which can unload the in-process server whose
        // code Release runs.
        if (m_mapper != nullptr)
            m_mapper->Release();
#if defined(_WIN32) || defined(MMR_KIT_HAS_HOST_COM)
        if (m_comInit)
            CoUninitialize();
#endif
    }
    MapperHolder(const MapperHolder&) = delete;
    MapperHolder& operator=(const MapperHolder&) = delete;

    // A factory that reports success but leaves the pointer null yields E_NOINTERFACE, so a
    // successful Result means Get is not null.
    HRESULT Result() const {
        return FAILED(m_hr) ? m_hr : (m_mapper == nullptr ? E_NOINTERFACE : S_OK);
    }
    IFilterMapper2* Get() const {
        return m_mapper;
    }

private:
    IFilterMapper2* m_mapper = nullptr;
    HRESULT m_hr = E_FAIL;
    bool m_comInit = false;
};

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, since a name is text for people.
std::string Utf8(const WCHAR* text) {
    std::string out;
    if (text == nullptr)
        return out;
    for (const WCHAR* p = text; *p != 0; ++p) {
        uint32_t c = static_cast<uint16_t>(*p);
        // Reading p[1] stays inside the string, because *p is not the terminator; at worst p[1]
        // is.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as
            // F0 9F 98 80. The extra ++p skips the low half, which would otherwise come out as
            // U+FFFD.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint16_t>(p[1]) - 0xDC00);
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "CLSID\{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", the braced upper-case form.
std::string ClassKeyPath(REFCLSID clsid) {
    // The text takes 44 characters and a terminator, so 64 bytes hold it without truncation.
    char text[64];
    std::snprintf(text, sizeof(text), "CLSID\\{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0],
                  clsid.Data4[1], clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5],
                  clsid.Data4[6], clsid.Data4[7]);
    return text;
}

// Example: error code 5 becomes 0x80070005.
HRESULT FromRegistry(LONG code) {
    return code == mmr::os::kRegOk ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(code));
}

LONG SetString(RegKey key, const std::string& name, const std::string& value) {
    // REG_SZ data carries its terminator.
    return mmr::os::GetRegistry().SetValue(key, name, mmr::os::kRegSz,
                                           reinterpret_cast<const BYTE*>(value.c_str()),
                                           static_cast<DWORD>(value.size() + 1));
}

// Creates `path` under HKEY_CLASSES_ROOT and sets its string values.
HRESULT WriteKey(const std::string& path,
                 std::initializer_list<std::pair<std::string, std::string>> values) {
    mmr::os::Registry& reg = mmr::os::GetRegistry();
    RegKey key = 0;
    LONG rc = reg.CreateKey(RegRoot::ClassesRoot, path, &key);
    if (rc != mmr::os::kRegOk) {
        MmrTrace("cannot create HKEY_CLASSES_ROOT\\%s: error %d", path.c_str(),
                 static_cast<int>(rc));
        return FromRegistry(rc);
    }
    for (const auto& [name, value] : values) {
        rc = SetString(key, name, value);
        if (rc != mmr::os::kRegOk) {
            MmrTrace("cannot write HKEY_CLASSES_ROOT\\%s: error %d", path.c_str(),
                     static_cast<int>(rc));
            // Leaves the loop rather than the function, so the key is still closed below. Values
            // written before the failure stay.
            break;
        }
    }
    reg.CloseKey(key);
    return FromRegistry(rc);
}

// The class key is written before its InprocServer32 subkey, and a failure on the first skips the
// second.
HRESULT RegisterServer(const CFactoryTemplate& t, const std::string& modulePath) {
    const std::string classKey = ClassKeyPath(*t.m_ClsID);
    HRESULT hr = WriteKey(classKey, {{"", Utf8(t.m_Name)}});
    if (SUCCEEDED(hr))
        hr =
            WriteKey(classKey + "\\InprocServer32", {{"", modulePath}, {"ThreadingModel", "Both"}});
    return hr;
}

// A class key that is already gone counts as success, so unregistering can be repeated or run
// after a partial registration.
HRESULT UnregisterServer(const CFactoryTemplate& t) {
    const LONG rc =
        mmr::os::GetRegistry().DeleteKeyTree(RegRoot::ClassesRoot, ClassKeyPath(*t.m_ClsID));
    return rc == mmr::os::kRegNotFound ? S_OK : FromRegistry(rc);
}

}  // namespace

// The swap happens under the mutex, so a MapperHolder being built on another thread copies either
// the old factory or the new one.
FilterMapperFactory SetFilterMapperFactory(FilterMapperFactory factory) {
    std::lock_guard<std::mutex> hold(MapperFactoryMutex());
    return std::exchange(MapperFactoryOverride(), std::move(factory));
}

HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL bRegister) {
    if (count < 0 || (count > 0 && templates == nullptr))
        return E_INVALIDARG;
    for (int i = 0; i < count; ++i) {
        // The whole table is checked before anything is written, since the later steps dereference
        // m_ClsID. A null id at index 3 therefore leaves templates 0 to 2 untouched.
        if (templates[i].m_ClsID == nullptr) {
            MmrTrace("factory template %d has no class id: E_INVALIDARG", i);
            return E_INVALIDARG;
        }
    }

    HRESULT hr = S_OK;
    if (bRegister) {
        std::string modulePath;
        // Only registering needs the path; unregistering finds its keys by class id alone.
        if (!mmr::os::GetModuleInfo().ModuleFileName(&modulePath) || modulePath.empty()) {
            MmrTrace("module file name unknown: cannot register: E_FAIL");
            return E_FAIL;
        }
        for (int i = 0; i < count && SUCCEEDED(hr); ++i)
            hr = RegisterServer(templates[i], modulePath);
        if (FAILED(hr))
            return hr;
    }

    {
        // The mapper is obtained even for an empty table or one without setup data, so its absence
        // fails either direction. When unregistering, that failure leaves the class keys in place.
        MapperHolder mapper;
        hr = mapper.Result();
        if (FAILED(hr)) {
            MmrTrace("filter mapper not available: 0x%08X", static_cast<unsigned>(hr));
            return hr;
        }
        for (int i = 0; i < count && SUCCEEDED(hr); ++i) {
            // A template without setup data is a COM class that is not registered as a filter; it
            // gets class keys only.
            if (templates[i].m_pAMovieSetup_Filter != nullptr)
                hr = AMovieSetupRegisterFilter2(templates[i].m_pAMovieSetup_Filter, mapper.Get(),
                                                bRegister);
        }
    }
    if (FAILED(hr) || bRegister)
        return hr;

    // Unregistering: the class keys go once no filter registration names them any more.
    for (int i = 0; i < count && SUCCEEDED(hr); ++i)
        hr = UnregisterServer(templates[i]);
    return hr;
}

}  // namespace mmr::kit

STDAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2,
                                  BOOL bRegister) {
    if (psetupdata == nullptr)
        return S_FALSE;  // nothing to register
    CheckPointer(pIFM2, E_POINTER);
    CheckPointer(psetupdata->clsID, E_INVALIDARG);
    // The value is 0x80070002. It is turned into S_OK below so that removing an absent filter
    // succeeds.
    const HRESULT kNotRegistered = HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND

    HRESULT hr =
        pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
    if (hr == kNotRegistered)
        hr = S_OK;
    if (!bRegister)
        return hr;

    REGFILTER2 rf2{};
    // Version 1 selects the cPins and rgPins members of the union. The pin array is borrowed from
    // the setup data, so it has to outlive the RegisterFilter call.
    rf2.dwVersion = 1;
    rf2.dwMerit = psetupdata->dwMerit;
    rf2.cPins = psetupdata->nPins;
    rf2.rgPins = psetupdata->lpPin;
    // The category and the null instance match the UnregisterFilter call above, so a later removal
    // addresses the same entry. The null moniker argument means no moniker is handed in or wanted
    // back.
    return pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr,
                                 &CLSID_LegacyAmFilterCategory, nullptr, &rf2);
}
