// A filter shaped like a redirection renderer: a transform filter whose video input and
// colour-key output are the kit's transform pins, with an extra audio input pin at position
// 0, a stream lock of its own, and Run/Pause/Stop/JoinFilterGraph that wrap the base's. Each
// hook records its call and which filter locks the calling thread held.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/baseclasses_contract/fixture.h"

namespace contract {

// A transform filter with an added audio input notes which hooks run and under which locks, and a
// small graph connects and steps it for the tests. Video samples pass through the kit's input pin
// to Receive, which sends a frame downstream while paused; audio samples are counted by the audio
// pin under a stream lock. Locks are taken in the order filter, receive, stream, and the log mutex
// is innermost. The graph has to connect the video input before the output, and it changes state
// from the sink upwards.
class RendererShape;

// Works on the renderer's own members as a friend. The lock it is given is the renderer's filter
// lock, so taking m_pLock in the methods below is the same as taking m_csFilter.
class AudioPin : public CBaseInputPin {
public:
    AudioPin(RendererShape* filter, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_Audio) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    IMemAllocator* Allocator() { return m_pAllocator; }

private:
    // Not counted: the renderer deletes this pin in its destructor and so outlives it.
    RendererShape* m_pRenderer;
};

class RendererShape : public CTransformFilter {
    friend class AudioPin;

public:
    RendererShape() : CTransformFilter(NAME("renderer shape"), nullptr, GUID_NULL) {}
    // Deletes just the audio pin, null if GetPin never ran; the transform pins belong to the base,
    // which deletes them.
    ~RendererShape() override { delete m_pAudioPin; }

    // 0 audio, 1 video, 2 output while the video input is connected.
    int GetPinCount() override {
        // Called for its side effect: it creates the pins, so the test of m_pInput below sees
        // them.
        GetPin(0);
        return m_pInput != nullptr && m_pInput->IsConnected() ? 3 : 2;
    }
    CBasePin* GetPin(int n) override {
        // The first call for any position creates the three pins together, with m_pInput as the
        // mark that this is done.
        if (m_pInput == nullptr) {
            HRESULT hr = S_OK;
            m_pInput = new CTransformInputPin(nullptr, this, &hr, MMR_WIDE("Video input pin"));
            m_pOutput = new CTransformOutputPin(nullptr, this, &hr, MMR_WIDE("Output pin"));
            m_pAudioPin = new AudioPin(this, &m_csFilter, &hr);
        }
        switch (n) {
            case 0:
                return m_pAudioPin;
            case 1:
                return m_pInput;
            case 2:
                // Hidden until the video input is connected, in step with the count from
                // GetPinCount.
                return m_pInput->IsConnected() ? m_pOutput : nullptr;
            default:
                return nullptr;
        }
    }

    HRESULT CheckInputType(const CMediaType* mt) override {
        Record("CheckInputType");
        return IsEqualGUID(*mt->Type(), MEDIATYPE_Video) ? S_OK : E_INVALIDARG;
    }
    // Any pair will do, because Receive never converts the incoming sample.
    HRESULT CheckTransform(const CMediaType*, const CMediaType*) override {
        Record("CheckTransform");
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        Record("DecideBufferSize");
        ALLOCATOR_PROPERTIES want = *request;
        want.cBuffers = 2;
        // 16 x 8 pixels of 4 bytes make 512, the frame that MakeType describes. The allocator may
        // grant something else, so what it granted is checked below.
        want.cbBuffer = 16 * 8 * 4;
        want.cbAlign = 1;
        ALLOCATOR_PROPERTIES got;
        HRESULT hr = alloc->SetProperties(&want, &got);
        if (FAILED(hr))
            return hr;
        return got.cBuffers >= 2 && got.cbBuffer >= want.cbBuffer ? S_OK : E_INVALIDARG;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 0)
            return VFW_S_NO_MORE_ITEMS;
        *mt = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32);
        return S_OK;
    }

    // The video sample path: a colour-key frame downstream while paused.
    HRESULT Receive(IMediaSample*) override {
        Record("Receive");
        ++videoSamples;
        if (m_State != State_Paused)
            return S_OK;
        IMediaSample* frame = nullptr;
        if (FAILED(m_pOutput->GetDeliveryBuffer(&frame, nullptr, nullptr, 0)))
            return S_OK;
        HRESULT hr = m_pOutput->Deliver(frame);
        frame->Release();
        return hr;
    }
    // Nothing downstream: the client link would hear of the end instead.
    HRESULT EndOfStream() override {
        Record("EndOfStream");
        return NotifyEvent(EC_COMPLETE, 0, 0);
    }
    // Downstream hears of a flush only through the video path.
    HRESULT BeginFlush() override {
        Record("BeginFlush");
        // The base passes the flush on through the output pin; without a video input that step is
        // skipped and reported as success.
        return m_pInput->IsConnected() ? CTransformFilter::BeginFlush() : S_OK;
    }
    HRESULT EndFlush() override {
        Record("EndFlush");
        return m_pInput->IsConnected() ? CTransformFilter::EndFlush() : S_OK;
    }
    HRESULT StartStreaming() override {
        Record("StartStreaming");
        return startStreamingResult;
    }
    HRESULT StopStreaming() override {
        Record("StopStreaming");
        return S_OK;
    }

    STDMETHODIMP Pause() override {
        CAutoLock filter(&m_csFilter);
        Record("Pause");
        HRESULT hr = S_OK;
        if (m_State == State_Stopped && m_pInput->IsConnected()) {
            // With both locks held no video or audio sample is being handled while StartStreaming
            // runs. They are let go at the end of this block, before the pins are activated.
            CAutoLock receive(&m_csReceive);
            CAutoLock stream(&m_csStream);
            hr = StartStreaming();
        }
        if (FAILED(hr))
            return hr;  // stays stopped
        // Goes past CTransformFilter::Pause, which has its own call to StartStreaming.
        return CBaseFilter::Pause();
    }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override {
        CAutoLock filter(&m_csFilter);
        Record("Run");
        // From stopped, the base calls the virtual Pause above, which enters m_csFilter a second
        // time.
        return CBaseFilter::Run(tStart);
    }
    STDMETHODIMP Stop() override {
        CAutoLock filter(&m_csFilter);
        Record("Stop");
        // The base's Stop knows only its own two pins. Deactivating the audio pin here decommits
        // its allocator, which frees an upstream thread waiting for a buffer. The pointer is null
        // if no pin was ever asked for.
        if (m_pAudioPin != nullptr)
            m_pAudioPin->Inactive();
        return CTransformFilter::Stop();
    }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        // Noted before the base takes any lock, so the letters show what the caller held.
        Record(graph != nullptr ? "Join" : "Leave");
        return CBaseFilter::JoinFilterGraph(graph, name);
    }
    // Calls in order, each with the locks its thread held: "Hook[FRS]" for m_csFilter,
    // m_csReceive, m_csStream.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(m_logMutex);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> hold(m_logMutex);
        m_calls.clear();
    }

    CTransformInputPin* Video() { return static_cast<CTransformInputPin*>(GetPin(1)); }
    CTransformOutputPin* Output() {
        // Creates the pins, then reads the member directly: GetPin(2) would give null while the
        // video input is unconnected.
        GetPin(0);
        return m_pOutput;
    }
    AudioPin* Audio() { return static_cast<AudioPin*>(GetPin(0)); }
    FILTER_STATE State() const { return m_State; }
    REFERENCE_TIME StartTime() const { return m_tStart; }
    bool EOSDelivered() const { return m_bEOSDelivered; }
    IFilterGraph* Graph() const { return m_pGraph; }
    CCritSec* FilterLock() { return &m_csFilter; }

    // Set this to a failure code to make the next start from stopped fail, provided the video
    // input is connected.
    HRESULT startStreamingResult = S_OK;
    std::atomic<int> videoSamples{0};
    std::atomic<int> audioSamples{0};

private:
    // Asks for each lock whether the calling thread owns it, so a lock held by another thread adds
    // no letter. A thread in the filter and receive locks gives "StopStreaming[FR]". The log mutex
    // is held just for the push.
    void Record(const char* hook) {
        std::string entry = hook;
        entry += '[';
        if (CritCheckIn(&m_csFilter))
            entry += 'F';
        if (CritCheckIn(&m_csReceive))
            entry += 'R';
        if (CritCheckIn(&m_csStream))
            entry += 'S';
        entry += ']';
        std::lock_guard<std::mutex> hold(m_logMutex);
        m_calls.push_back(std::move(entry));
    }

    AudioPin* m_pAudioPin = nullptr;
    CCritSec m_csStream;  // held while an audio sample is handled and around StartStreaming
    std::mutex m_logMutex;
    std::vector<std::string> m_calls;  // guarded by m_logMutex
};

inline AudioPin::AudioPin(RendererShape* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(nullptr, filter, lock, phr, MMR_WIDE("Audio input pin")), m_pRenderer(filter) {}

// The base refuses samples while stopped or flushing, and its code is returned before anything is
// counted. The receive lock is not taken, so audio and video can stream side by side.
inline STDMETHODIMP AudioPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    CAutoLock stream(&m_pRenderer->m_csStream);
    m_pRenderer->Record("AudioReceive");
    ++m_pRenderer->audioSamples;
    return S_OK;
}

// With no video input the audio end of stream and flushes stand for the filter's.
inline STDMETHODIMP AudioPin::EndOfStream() {
    CAutoLock lock(m_pLock);
    if (!m_pRenderer->m_pInput->IsConnected())
        m_pRenderer->EndOfStream();
    CBasePin::EndOfStream();
    return S_OK;
}

inline STDMETHODIMP AudioPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    // The base comes first, so the pin already turns samples away when the filter's hook runs.
    HRESULT hr = CBaseInputPin::BeginFlush();
    if (!m_pRenderer->m_pInput->IsConnected())
        return m_pRenderer->BeginFlush();
    return hr;
}

inline STDMETHODIMP AudioPin::EndFlush() {
    CAutoLock lock(m_pLock);
    // The reverse of BeginFlush: the hook runs while samples are still refused, and the base opens
    // the pin last.
    if (!m_pRenderer->m_pInput->IsConnected())
        m_pRenderer->EndFlush();
    return CBaseInputPin::EndFlush();
}

// The renderer, its two upstream filters and the sink behind its output, connected the way
// graph building connects them, and stepped through states as the graph manager does
// (downstream first).
struct RendererGraph {
    explicit RendererGraph(RendererShape* shape = new RendererShape)
        : video(new UpstreamFilter(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32), kVideoDuration)),
          audio(new UpstreamFilter(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM), kAudioDuration)),
          renderer(shape),
          sink(new SinkFilter) {
        // Kit objects start with a count of zero, so this takes the graph's own reference; the
        // matching Release in the destructor deletes the filter.
        video->AddRef();
        audio->AddRef();
        renderer->AddRef();
        sink->AddRef();
        EXPECT_EQ(renderer->JoinFilterGraph(&graph, MMR_WIDE("renderer")), S_OK);
    }
    ~RendererGraph() {
        renderer->Stop();
        // The three pins are the output ends of the three connections. Disconnect acts on one pin
        // only, so both ends are told; a pin that was never connected is passed over.
        for (IPin* pin : {static_cast<IPin*>(video->pin), static_cast<IPin*>(audio->pin),
                          static_cast<IPin*>(renderer->Output())}) {
            IPin* other = nullptr;
            if (pin->ConnectedTo(&other) == S_OK) {
                other->Disconnect();
                other->Release();
                pin->Disconnect();
            }
        }
        // The renderer holds no reference on the graph, so it has to forget the pointer before the
        // graph member is destroyed.
        renderer->JoinFilterGraph(nullptr, nullptr);
        video->Release();
        audio->Release();
        renderer->Release();
        sink->Release();
    }
    // Video goes before the output, which refuses to connect without it. A failed ASSERT leaves
    // this function but not the test that called it.
    void ConnectAll() {
        ASSERT_EQ(video->pin->Connect(renderer->Video(), nullptr), S_OK);
        ASSERT_EQ(audio->pin->Connect(renderer->Audio(), nullptr), S_OK);
        ASSERT_EQ(renderer->Output()->Connect(sink->pin, nullptr), S_OK);
    }
    // Receivers are paused before their sources, so a sample pushed early finds a filter ready for
    // it.
    void Pause() {
        EXPECT_EQ(sink->Pause(), S_OK);
        EXPECT_EQ(renderer->Pause(), S_OK);
        EXPECT_EQ(video->Pause(), S_OK);
        EXPECT_EQ(audio->Pause(), S_OK);
    }
    void Run(REFERENCE_TIME t) {
        EXPECT_EQ(sink->Run(t), S_OK);
        EXPECT_EQ(renderer->Run(t), S_OK);
        EXPECT_EQ(video->Run(t), S_OK);
        EXPECT_EQ(audio->Run(t), S_OK);
    }
    // Stopping the sink first decommits its allocator. A video thread waiting for an output buffer
    // inside Receive then lets go of the receive lock, which the renderer's Stop needs.
    void Stop() {
        EXPECT_EQ(sink->Stop(), S_OK);
        EXPECT_EQ(renderer->Stop(), S_OK);
        EXPECT_EQ(video->Stop(), S_OK);
        EXPECT_EQ(audio->Stop(), S_OK);
    }

    static constexpr REFERENCE_TIME kVideoDuration = 70'000'000;
    static constexpr REFERENCE_TIME kAudioDuration = 50'000'000;
    FakeGraph graph;
    UpstreamFilter* video;
    UpstreamFilter* audio;
    RendererShape* renderer;
    SinkFilter* sink;
};

}  // namespace contract
