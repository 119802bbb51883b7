// Filter registration: the AMOVIESETUP_* setup data a module describes its filters with,
// AMovieSetupRegisterFilter2 (one filter through IFilterMapper2) and AMovieDllRegisterServer2
// (the COM class keys and the filter registrations of every template in the module).
#pragma once

#include <functional>

#include "platform/com/unknown.h"
#include "platform/dshow/dshow.h"

class CFactoryTemplate;

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using PAMOVIESETUP_MEDIATYPE = REGPINTYPES*;
using LPAMOVIESETUP_MEDIATYPE = REGPINTYPES*;

using AMOVIESETUP_PIN = REGFILTERPINS;
using PAMOVIESETUP_PIN = REGFILTERPINS*;
using LPAMOVIESETUP_PIN = REGFILTERPINS*;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};
using PAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;
using LPAMOVIESETUP_FILTER = AMOVIESETUP_FILTER*;

// Removes any registration of the filter's class id from CLSID_LegacyAmFilterCategory, then
// (bRegister) registers it there with its name, merit and pins (REGFILTER2 version 1). A
// registration that was not there is not an error.
STDAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2,
                                  BOOL bRegister);

// Registering: for each of the module's templates (g_Templates), writes
// HKEY_CLASSES_ROOT\CLSID\{CLSID} (default value the template's name) with InprocServer32
// (default value the module's path, ThreadingModel "Both"), then registers each template's
// filter through the filter mapper. Unregistering: removes the filter registrations, then the
// class keys. The first failure is returned.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);

namespace mmr::kit {

// AMovieDllRegisterServer2 over any table of templates.
HRESULT RegisterTemplates(const CFactoryTemplate* templates, int count, BOOL bRegister);

// Test seam: where the filter mapper comes from. The default is
// CoCreateInstance(CLSID_FilterMapper2); an empty function restores it. Returns the previous.
using FilterMapperFactory = std::function<HRESULT(IFilterMapper2** ppMapper)>;
FilterMapperFactory SetFilterMapperFactory(FilterMapperFactory factory);

}  // namespace mmr::kit
