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
    // Zero switches pacing off until both inputs have delivered a new timed sample.
    m_lastVideoStart = 0;
    m_lastAudioStart = 0;
    const bool video = VideoConnected();
    const bool audio = AudioConnected();
    const bool output = m_pOutput != nullptr && m_pOutput->IsConnected();
    if (m_State == State_Paused) {
        // Nothing to change.
    } else if (!video && !audio) {
        // With no input nothing will ever arrive, so the output gets its end of stream now, and
        // m_bEOSDelivered stops a repeat.
        if (m_pOutput != nullptr && !m_bEOSDelivered) {
            m_pOutput->DeliverEndOfStream();
            m_bEOSDelivered = true;
        }
        m_State = State_Paused;
    } else if (!output && !audio) {
        // Video without an output only changes state: streaming is not started and the client gets
        // no PAUSE.
        m_State = State_Paused;
    } else {
        if (m_State == State_Stopped) {
            // Taken in the order filter, receive, stream; keep that order elsewhere to avoid
            // deadlock. They keep samples out while StartStreaming rebuilds the state they use.
            CAutoLock receive(&m_csReceive);
            CAutoLock stream(&m_csStream);
            hr = StartStreaming();
        }
        if (SUCCEEDED(hr))
            hr = SendSimpleCommand(mmr::PAUSE, mmr::kMmrCommandWait);
        if (SUCCEEDED(hr)) {
            // CTransformFilter::Pause would call StartStreaming a second time when leaving
            // Stopped, so the call goes straight to CBaseFilter.
            hr = CBaseFilter::Pause();
        } else if (m_State != State_Stopped) {
            // A running filter pauses even if the client did not take the command; only a stopped
            // one is held back by that failure.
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
    // The Use ends with this block, so the sends below run without this thread holding the link's
    // shared lock.
    if (m_State != State_Stopped) {
        // A streaming thread blocked on a client that stopped reading would hold the stop
        // (and the upstream filters' stops) for as long as the client likes.
        mmr::renderer::ClientLink::Use use(m_link);
        if (use)
            use->MmrEndBlockedAVSend(m_sessionId);
    }
    // CTransformFilter::Stop deals only with its own input and output pins, so the extra audio pin
    // is made inactive here.
    if (m_pAudioPin != nullptr)
        m_pAudioPin->Inactive();
    SendSimpleCommand(mmr::STOP, mmr::kMmrNoWait);
    // Tested before the base class changes m_State. If an earlier flush is still owed its end, the
    // client is already flushing and gets STOP alone.
    if (m_State != State_Stopped && !m_bAudioEndFlushOwed && !m_bVideoEndFlushOwed) {
        MmrTrace("Sending BEGINFLUSH to Client\n");
        SendSimpleCommand(mmr::BEGINFLUSH, mmr::kMmrNoWait);
        if (AudioConnected())
            m_bAudioEndFlushOwed = true;
        if (VideoConnected())
            m_bVideoEndFlushOwed = true;
    }
    HRESULT hr = CTransformFilter::Stop();
    MmrTrace("Stopped\n");
    return hr;
}

// Pays the end flushes left over from Stop or an unfinished flush, so the client accepts samples
// again before the first one is sent.
HRESULT CTaviMMRFilter::StartStreaming() {
    MmrTrace("StartStreaming\n");
    PrepareColorKeyRow();
    FindVideoWindow();
    m_lastVideoStart = 0;
    m_lastAudioStart = 0;
    // Each start from Stopped gives a link that failed earlier another try.
    m_bLinkFailed = false;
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
    // Only a negative result fails the start; positive ones count as success.
    return last < 0 ? static_cast<HRESULT>(last) : S_OK;
}

HRESULT CTaviMMRFilter::BeginFlush() {
    MmrTrace("BeginFlush...............");
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    m_lastVideoStart = 0;
    m_lastAudioStart = 0;
    if (VideoConnected())
        hr = CTransformFilter::BeginFlush();
    // One BEGINFLUSH serves both inputs. With both connected the first flush sets both flags, so a
    // second one before either end flush sends nothing.
    if (!m_bAudioEndFlushOwed && !m_bVideoEndFlushOwed && m_State != State_Stopped) {
        MmrTrace("Sending BEGINFLUSH to Client\n");
        hr = SendSimpleCommand(mmr::BEGINFLUSH, mmr::kMmrNoWait);
        if (AudioConnected())
            m_bAudioEndFlushOwed = true;
        if (VideoConnected())
            m_bVideoEndFlushOwed = true;
    }
    MmrTrace("BeginFlushed\n");
    return hr;
}

HRESULT CTaviMMRFilter::EndFlush() {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = S_OK;
    if (VideoConnected())
        hr = CTransformFilter::EndFlush();
    // Cleared again because a sample already in Receive may have stored its start time after
    // BeginFlush zeroed it.
    m_lastVideoStart = 0;
    m_lastAudioStart = 0;
    return hr;
}

HRESULT CTaviMMRFilter::EndOfStream() {
    MmrTrace("Sending EndOfStream......");
    HRESULT result = S_OK;
    // No more video: audio must not wait for it any longer.
    m_lastVideoStart = 0;
    // Pending before the packet goes out: the client may answer before SendAVData returns.
    m_bCompletePending = true;
    // Stays false both without a link and after a failed send. The filter then reports completion
    // itself, and the exchange makes sure it does so only if completion is still pending.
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
        NotifyEvent(EC_COMPLETE, 0, 0);
    StartWindowThread();
    return result;
}
