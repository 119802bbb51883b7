// The module's factory table: the two filters, their creation functions (the source
// filter's falls back to the system URL reader) and their registration data, which each
// filter's folder keeps beside the filter.
#include "platform/baseclasses/factory.h"
#include "renderer/mmrfilter.h"
#include "renderer/renderer_guids.h"
#include "renderer/renderer_setup.h"
#include "srcfilter/src_filter.h"
#include "srcfilter/src_setup.h"

CFactoryTemplate g_Templates[] = {
    {g_wszTaviMMRFilterName, &CLSID_TaviMMRFilter, CTaviMMRFilter::CreateInstance, nullptr,
     &g_sudTaviMMRFilter},
    {mmr::src::kSrcFilterName, &CLSID_TaviMMRSrcFilter, CTaviMMRSrcFilter::CreateInstance, nullptr,
     &mmr::src::kSrcFilterSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
