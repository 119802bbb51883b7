// Graph walks both filters use: finding and counting a graph's filters by class id, and a
// filter's pins by position.
#pragma once

#include "platform/dshow/dshow.h"

namespace mmr {

// The first filter of `graph` whose class id (IPersist::GetClassID) is `clsid`, referenced
// for the caller to release; nullptr without a graph, without a match or when the graph
// cannot enumerate. Filters whose class id cannot be read are skipped. A walk that the graph
// reports out of sync (a filter added or removed meanwhile) starts again from the first filter.
IBaseFilter* FindFilterByClassId(IFilterGraph* graph, REFCLSID clsid);

// How many filters of `graph` have class id `clsid`; 0 without a graph. Same walk as above.
int CountFiltersByClassId(IFilterGraph* graph, REFCLSID clsid);

// The n-th pin of `filter` in its enumeration order, counting from 1, referenced for the
// caller to release; nullptr without a filter, for n < 1 or when the filter has fewer pins.
IPin* GetPinByIndex(IBaseFilter* filter, int n);

}  // namespace mmr
