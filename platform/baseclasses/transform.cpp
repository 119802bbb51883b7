/*
 * Moves samples from one input pin through a derived filter's Transform to one output pin, on the
 * thread that calls Receive. The pins forward connection, media type and stream calls to
 * overridable filter methods and combine the answers with their base classes. The input has to be
 * connected before the output, since output types are judged against the input's current type.
 * m_csFilter covers state changes and flushes, and m_csReceive covers samples, end of stream and
 * the start and stop of streaming; Stop and Pause take m_csFilter first, then m_csReceive.
 */
#include "platform/baseclasses/transform.h"

#include <new>

#include "platform/baseclasses/seeking.h"
#include "platform/com/wstring.h"
#include "platform/os/trace.h"

// --- Input pin ----------------------------------------------------------------------------

CTransformInputPin::CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter,
                                       HRESULT* phr, LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

// The id is "In", not the pin's name "XForm In". CTransformFilter::FindPin compares against the
// same literal, so the two must change together.
STDMETHODIMP CTransformInputPin::QueryId(LPWSTR* Id) {
    return AMGetWideString(MMR_WIDE("In"), Id);
}

// The filter may refuse before the base looks at the peer. A success code other than S_OK does not
// refuse: the base check still runs.
HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CheckConnect(pPin);
}

// The filter's result is dropped, so a derived filter can clean up here but cannot prevent the
// disconnect.
HRESULT CTransformInputPin::BreakConnect() {
    m_pTransformFilter->BreakConnect(PINDIR_INPUT);
    return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseInputPin::CompleteConnect(pReceivePin);
}

// A type has to pass on its own first; S_FALSE from CheckInputType is returned as it is and counts
// as a refusal.
HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn) {
    HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
    if (hr != S_OK)
        return hr;
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    // With the output already connected, the new input type must also work with the type agreed
    // downstream, or a reconnection here would leave the pair without a valid transform.
    if (output != nullptr && output->IsConnected())
        return m_pTransformFilter->CheckTransform(mtIn, &output->CurrentMediaType());
    return hr;
}

// The pin takes the type first, so the filter is told only of types its base class has accepted.
HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
    HRESULT hr = CBasePin::SetMediaType(mt);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

// A sample or end of stream has nowhere to go without a connected output, so that is tested ahead
// of the base class's own conditions.
HRESULT CTransformInputPin::CheckStreaming() {
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (output == nullptr || !output->IsConnected()) {
        MmrTrace("output pin is not connected: VFW_E_NOT_CONNECTED\n");
        return VFW_E_NOT_CONNECTED;
    }
    return CBaseInputPin::CheckStreaming();
}

// Clears the mark left by an earlier run that reached its end; otherwise Receive would reject the
// first sample of the new run.
HRESULT CTransformInputPin::Active() {
    m_bEndOfStream = false;
    return CBaseInputPin::Active();
}

HRESULT CTransformInputPin::Inactive() {
    m_bEndOfStream = false;
    return CBaseInputPin::Inactive();
}

// m_csReceive is held through Transform and the delivery downstream, which is how Stop can wait
// for a sample in progress. Any base result but S_OK, S_FALSE included, returns before the filter
// sees the sample.
STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample) {
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    // Tested under the lock EndOfStream holds while setting it, so a sample that was waiting
    // behind the end of stream is rejected too.
    if (m_bEndOfStream) {
        MmrTrace("sample after end of stream: VFW_E_SAMPLE_REJECTED_EOS\n");
        return VFW_E_SAMPLE_REJECTED_EOS;
    }
    return m_pTransformFilter->Receive(pSample);
}

// Taking the same lock as Receive keeps the order of the stream: the end goes downstream after the
// sample being processed, not past it.
STDMETHODIMP CTransformInputPin::EndOfStream() {
    CAutoLock lock(&m_pTransformFilter->m_csReceive);
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    // Set before forwarding, so the input stays closed to samples even when the delivery
    // downstream fails.
    m_bEndOfStream = true;
    return m_pTransformFilter->EndOfStream();
}

// Takes m_csFilter and not m_csReceive: a Receive blocked downstream holds m_csReceive, and the
// flush must get past it to release it.
STDMETHODIMP CTransformInputPin::BeginFlush() {
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || output == nullptr || !output->IsConnected()) {
        MmrTrace("flush on an unconnected transform: VFW_E_NOT_CONNECTED\n");
        return VFW_E_NOT_CONNECTED;
    }
    // The input pin enters the flush before downstream does, so new samples are refused while the
    // old ones are thrown away.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
    CAutoLock lock(&m_pTransformFilter->m_csFilter);
    CTransformOutputPin* output = m_pTransformFilter->m_pOutput;
    if (!IsConnected() || output == nullptr || !output->IsConnected()) {
        MmrTrace("flush on an unconnected transform: VFW_E_NOT_CONNECTED\n");
        return VFW_E_NOT_CONNECTED;
    }
    // The reverse order of BeginFlush: downstream leaves the flush first, so a sample accepted
    // here does not meet a pin that is still flushing.
    HRESULT hr = m_pTransformFilter->EndFlush();
    if (FAILED(hr))
        return hr;
    m_bEndOfStream = false;  // the flush has drained the stream: samples are welcome again
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop,
                                            double dRate) {
    CBasePin::NewSegment(tStart, tStop, dRate);
    return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

// --- Output pin ---------------------------------------------------------------------------

CTransformOutputPin::CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter,
                                         HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

// Gives back the reference taken when the seeking object was created; null if neither seeking
// interface was ever requested.
CTransformOutputPin::~CTransformOutputPin() {
    if (m_pPosition != nullptr)
        m_pPosition->Release();
}

// The seeking object is made on the first request for either interface and kept for later ones.
// m_csPosition stops two threads from each creating one.
STDMETHODIMP CTransformOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IMediaPosition) || IsEqualIID(riid, IID_IMediaSeeking)) {
        CAutoLock lock(&m_csPosition);
        if (m_pPosition == nullptr) {
            HRESULT hr = S_OK;
            // Seeking downstream of us is answered by the filter upstream of our input.
            auto* passThru =
                new (std::nothrow) CPosPassThru(NAME("Transform pass-through"), GetOwner(), &hr,
                                                static_cast<IPin*>(m_pTransformFilter->m_pInput));
            if (passThru == nullptr) {
                *ppv = nullptr;
                return E_OUTOFMEMORY;
            }
            // The reference is held on the object's own count, not the owner's: a delegating
            // AddRef would count on the owner, which would then be kept alive by its own part. It
            // is taken before hr is examined so that the failure path can discard the object with
            // Release.
            IUnknown* inner = passThru->NonDelegatingUnknown();
            inner->AddRef();
            if (FAILED(hr)) {
                inner->Release();
                *ppv = nullptr;
                return hr;
            }
            m_pPosition = inner;
        }
        return m_pPosition->QueryInterface(riid, ppv);
    }
    return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CTransformOutputPin::QueryId(LPWSTR* Id) {
    return AMGetWideString(MMR_WIDE("Out"), Id);
}

// Output types depend on the input type, so a connection made in the wrong order is refused before
// the filter is asked.
HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (input == nullptr || !input->IsConnected()) {
        MmrTrace("output before input: E_UNEXPECTED\n");
        return E_UNEXPECTED;
    }
    HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
    m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
    return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
    HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
    if (FAILED(hr))
        return hr;
    return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
    return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

// CheckTransform takes the input type first and the proposed output type second; with no input
// connected there is nothing to compare against.
HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut) {
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    if (input == nullptr || !input->IsConnected())
        return E_INVALIDARG;
    return m_pTransformFilter->CheckTransform(&input->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt) {
    HRESULT hr = CBasePin::SetMediaType(pmt);
    if (FAILED(hr))
        return hr;
    return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CTransformInputPin* input = m_pTransformFilter->m_pInput;
    // A success code that ends the enumeration: without an input the pin offers no types, which is
    // not an error to the caller.
    if (input == nullptr || !input->IsConnected())
        return VFW_S_NO_MORE_ITEMS;
    return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// S_FALSE from AlterQuality means the filter did not act on the message, and it then goes on
// through the input pin. Any other result, failures included, is final and returned to the sender.
STDMETHODIMP CTransformOutputPin::Notify(IBaseFilter* /*pSender*/, Quality q) {
    HRESULT hr = m_pTransformFilter->AlterQuality(q);
    if (hr != S_FALSE)
        return hr;
    return m_pTransformFilter->m_pInput->PassNotify(q);
}

// --- Filter -------------------------------------------------------------------------------

CTransformFilter::CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid),
      m_bEOSDelivered(false),
      m_bSampleSkipped(false),
      m_bQualityChanged(false),
      m_pInput(nullptr),
      m_pOutput(nullptr) {}

// The filter owns both pins. They are null if GetPin was not called or failed, and deleting null
// does nothing.
CTransformFilter::~CTransformFilter() {
    delete m_pInput;
    delete m_pOutput;
}

// Answers without creating the pins, so the count is the same before and after the first GetPin.
int CTransformFilter::GetPinCount() {
    return 2;
}

// The first call creates both pins, whatever n is. Creation is all or nothing: once it succeeds, a
// non-null m_pInput implies a non-null m_pOutput, and Stop and Pause rely on that when they test
// only m_pInput for null.
CBasePin* CTransformFilter::GetPin(int n) {
    if (m_pInput == nullptr) {
        HRESULT hr = S_OK;
        m_pInput = new (std::nothrow)
            CTransformInputPin(NAME("Transform input pin"), this, &hr, MMR_WIDE("XForm In"));
        if (m_pInput == nullptr)
            return nullptr;
        if (FAILED(hr)) {
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
        m_pOutput = new (std::nothrow)
            CTransformOutputPin(NAME("Transform output pin"), this, &hr, MMR_WIDE("XForm Out"));
        // The input is given up along with a failed output, so the next call starts again from
        // nothing.
        if (m_pOutput == nullptr || FAILED(hr)) {
            delete m_pOutput;
            m_pOutput = nullptr;
            delete m_pInput;
            m_pInput = nullptr;
            return nullptr;
        }
    }
    if (n == 0)
        return m_pInput;
    if (n == 1)
        return m_pOutput;
    return nullptr;
}

// Serves the ids that the pins' QueryId methods return; on success the caller receives a reference
// that it must release.
STDMETHODIMP CTransformFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    MmrWStringView id(Id);
    if (id != MMR_WIDE("In") && id != MMR_WIDE("Out"))
        return CBaseFilter::FindPin(Id, ppPin);  // any other pin by its name
    CAutoLock lock(&m_csFilter);
    // "In" and "Out" name the input and output pins wherever a derived filter puts them among
    // its pins (one with extra pins may number them differently), and only while it hands
    // them out.
    GetPin(0);  // the first request creates the pins
    CBasePin* wanted =
        id == MMR_WIDE("In") ? static_cast<CBasePin*>(m_pInput) : static_cast<CBasePin*>(m_pOutput);
    if (wanted == nullptr)
        return VFW_E_NOT_FOUND;
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        if (GetPin(i) == wanted) {
            wanted->AddRef();
            *ppPin = wanted;
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

// Stopping twice is harmless: the second call finds State_Stopped and returns.
STDMETHODIMP CTransformFilter::Stop() {
    CAutoLock lock(&m_csFilter);
    if (m_State == State_Stopped)
        return S_OK;
    // Pause does not call StartStreaming while a pin is unconnected, so there is no streaming to
    // end here and only the state is reset.
    if (m_pInput == nullptr || !m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
        return S_OK;
    }
    // The input first, so no new sample starts; then wait out the one in progress.
    m_pInput->Inactive();
    // Held through StopStreaming, so a derived filter can free what Transform uses without a
    // sample running through it.
    CAutoLock receive(&m_csReceive);
    m_pOutput->Inactive();
    HRESULT hr = StopStreaming();
    // On failure the state is left unchanged, so another Stop goes through the whole sequence
    // again.
    if (SUCCEEDED(hr)) {
        m_State = State_Stopped;
        m_bEOSDelivered = false;
    }
    return hr;
}

// Only a filter with both pins connected goes through StartStreaming and the base Pause; the other
// cases just change the state.
STDMETHODIMP CTransformFilter::Pause() {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    if (m_State == State_Paused) {
        // Nothing to do.
    } else if (m_pInput == nullptr || !m_pInput->IsConnected()) {
        // Nothing can come in: tell downstream at once that nothing will come out.
        if (m_pOutput != nullptr && !m_bEOSDelivered) {
            // m_bEOSDelivered keeps the end of stream from being sent again until Stop or EndFlush
            // clears the flag.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (!m_pOutput->IsConnected()) {
        m_State = State_Paused;
    } else {
        // Going from running to paused keeps the streaming already started. From stopped,
        // StartStreaming comes before the base Pause activates the pins, so its resources are
        // ready for the first sample; if it fails, the pins are not activated.
        if (m_State == State_Stopped) {
            CAutoLock receive(&m_csReceive);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr))
            hr = CBaseFilter::Pause();
    }
    // Reached on every path, even when already paused, so the next dropped sample is reported as a
    // new quality change.
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    return hr;
}

// A derived filter has to override this unless it replaces Receive; the error goes back to the
// upstream caller through Receive.
HRESULT CTransformFilter::Transform(IMediaSample* /*pIn*/, IMediaSample* /*pOut*/) {
    MmrTrace("transform filter without Transform: E_UNEXPECTED\n");
    return E_UNEXPECTED;
}

HRESULT CTransformFilter::StartStreaming() {
    return S_OK;
}

HRESULT CTransformFilter::StopStreaming() {
    return S_OK;
}

// S_FALSE means not handled, which makes the output pin's Notify pass the message upstream.
HRESULT CTransformFilter::AlterQuality(Quality /*q*/) {
    return S_FALSE;
}

HRESULT CTransformFilter::SetMediaType(PIN_DIRECTION /*direction*/, const CMediaType* /*pmt*/) {
    return S_OK;
}

// The default adds no condition of its own, leaving the decision to the pins' base classes.
HRESULT CTransformFilter::CheckConnect(PIN_DIRECTION /*dir*/, IPin* /*pPin*/) {
    return S_OK;
}

HRESULT CTransformFilter::BreakConnect(PIN_DIRECTION /*dir*/) {
    return S_OK;
}

HRESULT CTransformFilter::CompleteConnect(PIN_DIRECTION /*direction*/, IPin* /*pReceivePin*/) {
    return S_OK;
}

// Gets an output buffer and copies the input's timing and flags to it. On success the caller owns
// one reference to *ppOutSample; on failure it is null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample,
                                                 IMediaSample** ppOutSample) {
    *ppOutSample = nullptr;
    AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
    // Tells the allocator what is coming: after a drop, an input that is not a sync point asks
    // with both AM_GBF_PREVFRAMESKIPPED and AM_GBF_NOTASYNCPOINT.
    DWORD flags = m_bSampleSkipped ? AM_GBF_PREVFRAMESKIPPED : 0;
    if ((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) == 0)
        flags |= AM_GBF_NOTASYNCPOINT;
    const bool timeValid = (props->dwSampleFlags & AM_SAMPLE_TIMEVALID) != 0;
    const bool stopValid = (props->dwSampleFlags & AM_SAMPLE_STOPVALID) != 0;

    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, timeValid ? &props->tStart : nullptr,
                                              stopValid ? &props->tStop : nullptr, flags);
    if (FAILED(hr))
        return hr;
    // Covers a success code that came without a buffer, before the sample is used.
    if (out == nullptr)
        return E_UNEXPECTED;

    // Buffers are reused, so missing times are cleared explicitly, or the sample could carry those
    // of an earlier one. A stop time is set only together with a start time.
    if (timeValid)
        out->SetTime(&props->tStart, stopValid ? &props->tStop : nullptr);
    else
        out->SetTime(nullptr, nullptr);
    out->SetSyncPoint((props->dwSampleFlags & AM_SAMPLE_SPLICEPOINT) != 0);
    out->SetPreroll((props->dwSampleFlags & AM_SAMPLE_PREROLL) != 0);
    // A dropped sample before this one breaks the stream's continuity.
    out->SetDiscontinuity((props->dwSampleFlags & AM_SAMPLE_DATADISCONTINUITY) != 0 ||
                          m_bSampleSkipped);
    LONGLONG mediaStart = 0;
    LONGLONG mediaEnd = 0;
    if (pSample->GetMediaTime(&mediaStart, &mediaEnd) == S_OK)
        out->SetMediaTime(&mediaStart, &mediaEnd);
    *ppOutSample = out;
    return S_OK;
}

// Runs under m_csReceive, taken by the input pin's Receive. Transform's result decides: S_OK
// delivers, S_FALSE drops the sample, and anything else goes back upstream.
HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
    AM_SAMPLE2_PROPERTIES* const props = m_pInput->SampleProps();
    if (props->dwStreamId != AM_STREAM_MEDIA)
        return m_pOutput->Deliver(pSample);  // stream control data passes untouched

    IMediaSample* out = nullptr;
    HRESULT hr = InitializeOutputSample(pSample, &out);
    if (FAILED(hr))
        return hr;
    hr = Transform(pSample, out);
    if (hr == S_OK) {
        // After a drop, the next sample delivered is marked as a discontinuity and the one after
        // it is not. If A passes, B is dropped and C and D pass, only C gets the mark from
        // m_bSampleSkipped.
        hr = m_pOutput->Deliver(out);
        m_bSampleSkipped = false;
    } else if (hr == S_FALSE) {
        // Dropped on purpose: say once that quality changed, and go on.
        m_bSampleSkipped = true;
        // Several drops in a row raise one event; Pause clears the flag and so allows another.
        if (!m_bQualityChanged) {
            NotifyEvent(EC_QUALITY_CHANGE, 0, 0);
            m_bQualityChanged = true;
        }
        // Upstream must see success, because S_FALSE returned from Receive tells the sender to
        // stop sending.
        hr = S_OK;
    }
    // Drops this method's own reference whether the sample was delivered, dropped or failed; a
    // downstream filter that keeps the sample holds its own.
    out->Release();
    return hr;
}

HRESULT CTransformFilter::EndOfStream() {
    if (m_pOutput == nullptr)
        return S_OK;
    HRESULT hr = m_pOutput->DeliverEndOfStream();
    // Recorded only when downstream accepted it, so a later Pause without an input may still send
    // the end of stream.
    if (SUCCEEDED(hr))
        m_bEOSDelivered = true;
    return hr;
}

HRESULT CTransformFilter::BeginFlush() {
    if (m_pOutput == nullptr)
        return S_OK;
    return m_pOutput->DeliverBeginFlush();
}

HRESULT CTransformFilter::EndFlush() {
    // The flush cancels the earlier end of stream, so the data that follows can have one of its
    // own.
    m_bEOSDelivered = false;
    if (m_pOutput == nullptr)
        return S_OK;
    return m_pOutput->DeliverEndFlush();
}

HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    if (m_pOutput == nullptr)
        return S_OK;
    return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}
