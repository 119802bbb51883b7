#include "common/graph_helpers.h"

namespace mmr {
namespace {

// A graph changed under a walk starts it again, but not for ever.
constexpr int kMaxWalks = 4;

// Walks the filters of `graph`, calling `visit` with each whose class id is `clsid`; `visit`
// returns true to keep the filter (the walk then ends and hands it over), false to have it
// released. Restarts, with `restart` called, when the enumeration goes out of sync.
template <typename Visit, typename Restart>
IBaseFilter* Walk(IFilterGraph* graph, REFCLSID clsid, Visit visit, Restart restart) {
    if (graph == nullptr)
        return nullptr;
    IEnumFilters* filters = nullptr;
    if (FAILED(graph->EnumFilters(&filters)) || filters == nullptr)
        return nullptr;
    IBaseFilter* kept = nullptr;
    for (int walk = 0; walk < kMaxWalks && kept == nullptr; ++walk) {
        filters->Reset();
        restart();
        HRESULT hr = S_OK;
        for (;;) {
            IBaseFilter* filter = nullptr;
            ULONG fetched = 0;
            hr = filters->Next(1, &filter, &fetched);
            if (fetched != 1 || filter == nullptr)
                break;
            CLSID id{};
            if (SUCCEEDED(filter->GetClassID(&id)) && IsEqualGUID(id, clsid) && visit()) {
                kept = filter;
                break;
            }
            filter->Release();
        }
        if (hr != VFW_E_ENUM_OUT_OF_SYNC)
            break;
    }
    filters->Release();
    return kept;
}

}  // namespace

IBaseFilter* FindFilterByClassId(IFilterGraph* graph, REFCLSID clsid) {
    return Walk(
        graph, clsid, [] { return true; }, [] {});
}

int CountFiltersByClassId(IFilterGraph* graph, REFCLSID clsid) {
    int count = 0;
    Walk(
        graph, clsid,
        [&] {
            ++count;
            return false;
        },
        [&] { count = 0; });
    return count;
}

IPin* GetPinByIndex(IBaseFilter* filter, int n) {
    if (filter == nullptr || n < 1)
        return nullptr;
    IEnumPins* pins = nullptr;
    if (FAILED(filter->EnumPins(&pins)) || pins == nullptr)
        return nullptr;
    pins->Reset();
    IPin* found = nullptr;
    for (int i = 1;; ++i) {
        IPin* pin = nullptr;
        ULONG fetched = 0;
        pins->Next(1, &pin, &fetched);
        if (fetched != 1 || pin == nullptr)
            break;
        if (i == n) {
            found = pin;
            break;
        }
        pin->Release();
    }
    pins->Release();
    return found;
}

}  // namespace mmr
