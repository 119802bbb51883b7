// Binds the table to the filters' creation functions. A build without a filter's folder
// (while it is still being written) gets an entry that refuses to create it.
#include "module/factories.h"

#include "platform/com/hresult.h"

#if MMR_MODULE_HAS_RENDERER
#include "renderer/mmrfilter.h"
#endif
#if MMR_MODULE_HAS_SRCFILTER
#include "srcfilter/srcfilter.h"
#endif

namespace mmr::module {

#if !MMR_MODULE_HAS_RENDERER || !MMR_MODULE_HAS_SRCFILTER
namespace {
CUnknown* NotBuilt(HRESULT* phr) {
    if (phr != nullptr)
        *phr = CLASS_E_CLASSNOTAVAILABLE;
    return nullptr;
}
}  // namespace
#endif

CUnknown* CALLBACK CreateRenderer(LPUNKNOWN outer, HRESULT* phr) {
#if MMR_MODULE_HAS_RENDERER
    return CTaviMMRFilter::CreateInstance(outer, phr);
#else
    (void)outer;
    return NotBuilt(phr);
#endif
}

CUnknown* CALLBACK CreateSource(LPUNKNOWN outer, HRESULT* phr) {
#if MMR_MODULE_HAS_SRCFILTER
    return CTaviMMRSrcFilter::CreateInstance(outer, phr);
#else
    (void)outer;
    return NotBuilt(phr);
#endif
}

}  // namespace mmr::module
