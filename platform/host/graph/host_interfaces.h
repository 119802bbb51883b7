// Host-only interfaces of the stand-ins, for tests and tools to look inside: what a filter
// moniker names, what the Video Renderer stand-in has shown. Not part of the platform.
#pragma once

#include <utility>
#include <vector>

#include "platform/dshow/dshow.h"

// IID_IMmrFilterInfo {6C1E5A80-3B41-4D7A-9E2F-1A0B7C4D5E61}: offered by the monikers that
// IFilterMapper2::EnumMatchingFilters hands out.
extern "C" const IID IID_IMmrFilterInfo;
struct IMmrFilterInfo : IUnknown {
    STDMETHOD(GetFilterClassID)(CLSID* pClsid) PURE;
    STDMETHOD(GetMerit)(DWORD* pMerit) PURE;
    // The filter's name in a CoTaskMemAlloc string.
    STDMETHOD(GetFriendlyName)(LPWSTR* ppName) PURE;

protected:
    ~IMmrFilterInfo() = default;
};

constexpr size_t kMmrKeptFrameTimes = 256;

// IID_IMmrVideoRendererInfo {6C1E5A81-3B41-4D7A-9E2F-1A0B7C4D5E61}: offered by the Video
// Renderer stand-in.
extern "C" const IID IID_IMmrVideoRendererInfo;
struct IMmrVideoRendererInfo : IUnknown {
    // Frames presented since the filter was created.
    STDMETHOD_(LONG, GetFrameCount)() PURE;
    // A copy of the bytes of the last frame presented (empty before the first) and, when
    // pmt is not null, the media type it came with (free with FreeMediaType).
    STDMETHOD(GetLastFrame)(std::vector<BYTE>* pFrame, AM_MEDIA_TYPE* pmt) PURE;
    // Start time of the last frame presented; S_FALSE when it carried none.
    STDMETHOD(GetLastFrameTime)(REFERENCE_TIME* pStart) PURE;
    // End-of-stream notifications the input pin has received.
    STDMETHOD_(LONG, GetEndOfStreamCount)() PURE;
    // Start and stop times of the timed frames presented, oldest first: the first
    // kMmrKeptFrameTimes of them.
    STDMETHOD(GetFrameTimes)(std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>>* pTimes) PURE;

protected:
    ~IMmrVideoRendererInfo() = default;
};
