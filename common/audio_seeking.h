// CMMRAudioSeeking: the renderer's IMediaSeeking and IMediaPosition, owned by its audio input
// pin. Seeking passes upstream of the audio pin; only the capabilities and the rate are its
// own.
#pragma once

#include "platform/baseclasses/seeking.h"

class CMMRAudioSeeking : public CPosPassThru {
public:
    // Named "Audio Seeking" by its pin: pOwner is the audio input pin (references count on
    // it, and through it on the filter), pPin the same pin, whose peer answers.
    CMMRAudioSeeking(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr, IPin* pPin);
    ~CMMRAudioSeeking() override;

    // Always kCapabilities; upstream is not asked. CheckCapabilities stays upstream's.
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    // S_OK for exactly 1.0, else E_INVALIDARG; nothing is stored or passed upstream.
    STDMETHODIMP SetRate(double dRate) override;

    // Absolute, forwards, backwards, current and stop position, duration, and the source
    // bit; neither playing backwards nor segments.
    static constexpr DWORD kCapabilities = 0x13F;
};
