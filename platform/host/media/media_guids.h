// Class ids of the host's FFmpeg stand-ins and the interface the audio renderer stand-in
// offers for looking at what it played. Host only; not part of the platform.
#pragma once

#include "platform/dshow/dshow.h"

// {7A3C1E40-5B62-4F18-9D2E-3C4B5A697801} .. 03
extern "C" const CLSID CLSID_MmrHostDemux;
extern "C" const CLSID CLSID_MmrHostDecoder;
extern "C" const CLSID CLSID_MmrHostAudioRenderer;

// IID_IMmrAudioRendererInfo {7A3C1E40-5B62-4F18-9D2E-3C4B5A697810}.
extern "C" const IID IID_IMmrAudioRendererInfo;
struct IMmrAudioRendererInfo : IUnknown {
    // Samples played and their bytes, since the filter was created.
    STDMETHOD_(LONG, GetSampleCount)() PURE;
    STDMETHOD_(LONGLONG, GetPlayedBytes)() PURE;
    // Start time of the last sample played; S_FALSE when it carried none.
    STDMETHOD(GetLastSampleTime)(REFERENCE_TIME* pStart) PURE;
    STDMETHOD_(LONG, GetEndOfStreamCount)() PURE;

protected:
    ~IMmrAudioRendererInfo() = default;
};
