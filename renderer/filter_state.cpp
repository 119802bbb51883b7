// The filter's state machine: Run, Pause and Stop mirrored to the client as commands, the
// owed end flushes, the flushes and end of stream.
#include "platform/os/trace.h"
#include "renderer/audio_input_pin.h"
#include "renderer/mmrfilter.h"
#include "renderer/output_pin.h"
#include "renderer/video_input_pin.h"

STDMETHODIMP CTaviMMRFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csFilter);
    MmrTrace("Run %f\n", static_cast<double>(tStart));
    HRESULT hr = CBaseFilter::Run(tStart);
    // Lets DeliverColorKeyFrame send one key frame while running; it clears the flag as it reads
    // it.
    m_bFirstSampleAfterRun = true;
    if (hr != S_OK)
        return hr;
    if (m_link.Present() && !m_bLinkFailed) {
        uint8_t payload[8];
        mmr::MmrPutLe64(payload, static_cast<uint64_t>(tStart));
        // The base class has already started the pins by now, so the client hears RUN only after
        // the local start succeeded.
        if (SendCommand(mmr::RUN, payload, sizeof payload, mmr::kMmrCommandWait) != 0)
            return E_FAIL;
    }
    return S_OK;
}

STDMETHODIMP CTaviMMRFilter::Pause() {
    CAutoLock lock(&m_csFilter);
    MmrTrace("Pause..........");
    HRESULT hr = S_OK;
    m_lastVideoStart.Clear();
    m_lastAudioStart.Clear();
    const bool video = VideoConnected();
    const bool audio = AudioConnected();
    const bool output = m_pOutput != nullptr && m_pOutput->IsConnected();
    if (m_State == State_Paused) {
        // Nothing to change.
    } else if (!video && !audio) {
        if (m_pOutput != nullptr && !m_bEOSDelivered) {
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (!output && !audio) {
        m_State = State_Paused;
    } else {
        if (m_State == State_Stopped) {
            CAutoLock receive(&m_csReceive);
            CAutoLock stream(&m_csStream);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr))
            hr = SendSimpleCommand(mmr::PAUSE, mmr::kMmrCommandWait);
        if (SUCCEEDED(hr)) {
            hr = CBaseFilter::Pause();
        } else if (m_State != State_Stopped) {
            hr = CBaseFilter::Pause();
        } else if (output) {
            // Stays stopped; the local renderer learns that nothing will come.
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
    }
    m_bSampleSkipped = false;
    m_bQualityChanged = false;
    StartWindowThread();
    MmrTrace("Paused\n");
    return hr;
}

STDMETHODIMP CTaviMMRFilter::Stop() {
    CAutoLock lock(&m_csFilter);
    MmrTrace("Stop................");
    const bool active = m_State != State_Stopped;
    if (m_pAudioPin != nullptr)
        m_pAudioPin->Inactive();
    SendSimpleCommand(mmr::STOP, mmr::kMmrNoWait);
    if (active && !m_bAudioEndFlushOwed && !m_bVideoEndFlushOwed) {
        MmrTrace("Sending BEGINFLUSH to Client\n");
        SendSimpleCommand(mmr::BEGINFLUSH, mmr::kMmrNoWait);
        if (AudioConnected())
            m_bAudioEndFlushOwed = true;
        if (VideoConnected())
            m_bVideoEndFlushOwed = true;
    }
    ResetStreamEnds();
    if (active)
        EndBlockedSend();
    HRESULT hr = CTransformFilter::Stop();
    MmrTrace("Stopped\n");
    return hr;
}

void CTaviMMRFilter::EndBlockedSend() {
    mmr::renderer::ClientLink::Use use(m_link);
    if (use)
        use->MmrEndBlockedAVSend(m_sessionId);
}

void CTaviMMRFilter::ResetStreamEnds() {
    // A late answer for an end of the stream that went (message 16) completes nothing now.
    m_bCompletePending = false;
    m_bCompleteRaised = false;
    m_bVideoEnded = false;
    m_bAudioEnded = false;
    m_bEndOfStreamSent = false;
}

void CTaviMMRFilter::RaiseComplete() {
    if (!m_bCompleteRaised.exchange(true))
        NotifyEvent(EC_COMPLETE, 0, 0);
}

HRESULT CTaviMMRFilter::StartStreaming() {
    MmrTrace("StartStreaming\n");
    PrepareColorKeyRow();
    FindVideoWindow();
    m_lastVideoStart.Clear();
    m_lastAudioStart.Clear();
    m_bLinkFailed = false;
    ResetStreamEnds();
    if (!m_link.Present())
        return S_OK;
    int32_t last = 0;
    if (m_bAudioEndFlushOwed && AudioConnected()) {
        MmrTrace("Sending AUDIO_END_FLUSH to Client\n");
        last = SendAVData({mmr::MmrAvHeader::Control(mmr::AUDIO_END_FLUSH), nullptr});
        m_bAudioEndFlushOwed = false;
    }
    if (m_bVideoEndFlushOwed && VideoConnected()) {
        MmrTrace("Sending VIDEO_END_FLUSH to Client\n");
        last = SendAVData({mmr::MmrAvHeader::Control(mmr::VIDEO_END_FLUSH), nullptr});
        m_bVideoEndFlushOwed = false;
    }
    return last < 0 ? static_cast<HRESULT>(last) : S_OK;
}

HRESULT CTaviMMRFilter::BeginFlush() {
    MmrTrace("BeginFlush...............");
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    if (VideoConnected())
        hr = CTransformFilter::BeginFlush();
    HRESULT announced = BeginInputFlush(true);  // only the video input calls this
    if (announced != S_FALSE)
        hr = announced;
    MmrTrace("BeginFlushed\n");
    return hr;
}

HRESULT CTaviMMRFilter::BeginInputFlush(bool video) {
    CAutoLock lock(&m_csFilter);
    m_lastVideoStart.Clear();
    m_lastAudioStart.Clear();
    // What was flushed has not ended, and its end, if it went, completes nothing.
    (video ? m_bVideoEnded : m_bAudioEnded) = false;
    m_bEndOfStreamSent = false;
    m_bCompletePending = false;
    m_bCompleteRaised = false;
    if (m_State == State_Stopped)
        return S_FALSE;
    HRESULT hr = S_FALSE;
    if (!m_bAudioEndFlushOwed && !m_bVideoEndFlushOwed) {
        MmrTrace("Sending BEGINFLUSH to Client\n");
        hr = SendSimpleCommand(mmr::BEGINFLUSH, mmr::kMmrNoWait);
        if (AudioConnected())
            m_bAudioEndFlushOwed = true;
        if (VideoConnected())
            m_bVideoEndFlushOwed = true;
    }
    // The upstream filter waits for its streaming thread next: a send blocked on a client
    // that does not read must not hold it longer than the grace.
    EndBlockedSend();
    return hr;
}

HRESULT CTaviMMRFilter::EndFlush() {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    if (VideoConnected())
        hr = CTransformFilter::EndFlush();
    m_lastVideoStart.Clear();
    m_lastAudioStart.Clear();
    return hr;
}

HRESULT CTaviMMRFilter::EndOfStream() {
    return InputEnded(true);
}

HRESULT CTaviMMRFilter::InputEnded(bool video) {
    // No more of this input: the other must not wait for it any longer.
    if (video) {
        m_bVideoEnded = true;
        m_lastVideoStart.Clear();
    } else {
        m_bAudioEnded = true;
        m_lastAudioStart.Clear();
    }
    if ((VideoConnected() && !m_bVideoEnded) || (AudioConnected() && !m_bAudioEnded))
        return S_OK;
    if (m_bEndOfStreamSent.exchange(true))
        return S_OK;  // the other input's thread got here too
    return SendEndOfStream();
}

HRESULT CTaviMMRFilter::SendEndOfStream() {
    MmrTrace("Sending EndOfStream......");
    HRESULT result = S_OK;
    // Pending before the packet goes out: the client may answer before SendAVData returns.
    m_bCompletePending = true;
    bool clientWillAnswer = false;
    if (m_link.Present()) {
        if (SendAVData({mmr::MmrAvHeader::Control(mmr::END_OF_STREAM), nullptr}) == 0) {
            clientWillAnswer = true;
        } else {
            m_bLinkFailed = true;
            result = S_FALSE;
        }
    }
    // A lost client will never report the end: the graph must not wait for it.
    if (!clientWillAnswer && m_State != State_Stopped && m_bCompletePending.exchange(false))
        RaiseComplete();
    StartWindowThread();
    return result;
}
