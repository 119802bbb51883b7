// The host's filter mapper (CLSID_FilterMapper2): filter registrations kept in the registry
// store in the layout of filter_registry.h, and their enumeration by merit and media type.
#pragma once

#include "platform/baseclasses/streams.h"

namespace mmr::host {

class CFilterMapper : public CUnknown, public IFilterMapper2 {
public:
    explicit CFilterMapper(LPUNKNOWN pUnk);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Writes HKEY_CLASSES_ROOT\CLSID\{category} with "FriendlyName" and "Merit".
    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit,
                                LPCWSTR Description) override;
    // A null category is CLSID_LegacyAmFilterCategory; a null instance is the class id.
    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when nothing was registered there.
    STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                  REFCLSID Filter) override;
    // Replaces any registration of the same instance. ppMoniker, when given, receives null:
    // host monikers cannot be bound.
    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker,
                                const CLSID* pclsidCategory, LPCOLESTR szInstance,
                                const REGFILTER2* prf2) override;
    // Filters of CLSID_LegacyAmFilterCategory (and the host's built-in ones) with merit of at
    // least dwMerit whose input pins take one of the input types (pairs of major type and
    // subtype) and, with bOutputNeeded, that have an output pin; highest merit first. Each
    // moniker answers IMmrFilterInfo. Mediums, pin categories, bRender and the output types
    // are not looked at.
    STDMETHODIMP EnumMatchingFilters(IEnumMoniker** ppEnum, DWORD dwFlags, BOOL bExactMatch,
                                     DWORD dwMerit, BOOL bInputNeeded, DWORD cInputTypes,
                                     const GUID* pInputTypes, const REGPINMEDIUM* pMedIn,
                                     const CLSID* pPinCategoryIn, BOOL bRender, BOOL bOutputNeeded,
                                     DWORD cOutputTypes, const GUID* pOutputTypes,
                                     const REGPINMEDIUM* pMedOut,
                                     const CLSID* pPinCategoryOut) override;

private:
    CCritSec m_lock;  // one registration change at a time in this object
};

// Creation function for the host COM run time.
HRESULT CreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::host
