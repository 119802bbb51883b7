// The source filter registered in this process, for the unit tests.
#include "platform/baseclasses/streams.h"
#include "platform/host/com/builtin_classes.h"
#include "srcfilter/src_filter.h"
#include "srcfilter/src_setup.h"
#include "tests/srcfilter/src_fixture.h"

namespace mmr::srctest {
namespace {

// The source filter's class as the module serves it: the kit's class factory over the
// filter's template, so creation falls back to the URL reader as it does in the product.
HRESULT CreateSourceFilter(IUnknown* outer, REFIID riid, void** ppv) {
    static const CFactoryTemplate kTemplate = {src::kSrcFilterName, &CLSID_TaviMMRSrcFilter,
                                               CTaviMMRSrcFilter::CreateInstance, nullptr,
                                               &src::kSrcFilterSetup};
    auto* factory = new (std::nothrow) CClassFactory(&kTemplate);
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    factory->AddRef();
    HRESULT hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
}

}  // namespace

void RegisterSourceFilter(SrcWorld& world) {
    mmr::host::RegisterBuiltinClass(CLSID_TaviMMRSrcFilter, CreateSourceFilter);
    for (const src::ProtocolEntry& e : src::kSrcProtocolEntries) {
        if (e.extension != nullptr)
            SetValue(world.registry(), os::RegRoot::ClassesRoot,
                     std::string(e.protocol) + "\\Extensions", e.extension,
                     src::kSrcFilterClsidText);
        else
            SetValue(world.registry(), os::RegRoot::ClassesRoot, e.protocol, "Source Filter",
                     src::kSrcFilterClsidText);
    }
}

}  // namespace mmr::srctest
