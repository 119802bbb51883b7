// A source filter's stream: the worker thread through pause, run and stop, frames reaching
// a sink, the end of the stream, and a stop that frees a worker waiting for a buffer.
#include <atomic>
#include <thread>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

class FrameSource;

// Frames "F<n>" stamped n*10..n*10+10. Ends the stream after `limit` frames with `endCode`.
class FrameStream : public CSourceStream {
public:
    FrameStream(HRESULT* phr, CSource* filter)
        : CSourceStream(NAME("frames"), phr, filter, MMR_WIDE("Frames")) {}

    HRESULT GetMediaType(CMediaType* mt) override {
        *mt = VideoType(TypeB());
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        ALLOCATOR_PROPERTIES want = *request;
        // Two buffers is a number the tests build on: a sink that keeps two samples leaves the
        // worker none. Sixteen bytes hold "F" and the digits of any int.
        want.cBuffers = 2;
        want.cbBuffer = 16;
        ALLOCATOR_PROPERTIES got;
        return alloc->SetProperties(&want, &got);
    }
    // Runs on the worker thread, once for each frame. The counter advances on the ending call too:
    // with a limit of 2, calls 0 and 1 fill F0 and F1, and the third returns endCode.
    HRESULT FillBuffer(IMediaSample* sample) override {
        int n = frames++;
        if (n >= limit)
            return endCode;
        std::string text = "F" + std::to_string(n);
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        std::memcpy(p, text.data(), text.size());
        // The length leaves out any terminator, so F0 is two bytes and the sink rebuilds exactly
        // that text.
        sample->SetActualDataLength(static_cast<LONG>(text.size()));
        REFERENCE_TIME start = n * 10, stop = n * 10 + 10;
        sample->SetTime(&start, &stop);
        // Keep the worker from racing ahead of the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return S_OK;
    }
    // This hook and the two after it only count, which lets a test tell a new worker from one that
    // carried on.
    HRESULT OnThreadCreate() override {
        ++created;
        return S_OK;
    }
    HRESULT OnThreadDestroy() override {
        ++destroyed;
        return S_OK;
    }
    HRESULT OnThreadStartPlay() override {
        ++plays;
        return S_OK;
    }

    // The counters are atomic because the worker changes them while the test reads.
    std::atomic<int> frames{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> plays{0};
    // Over a billion frames, at a millisecond or more each, so in practice the stream ends only if
    // a test lowers this. Neither this nor endCode is atomic: set them while no worker is running.
    int limit = 1 << 30;
    HRESULT endCode = S_FALSE;
};

class FrameSource : public CSource {
public:
    FrameSource() : CSource(NAME("frame source"), nullptr, GUID_NULL) {
        HRESULT hr = S_OK;
        // The stream adds itself to the filter as it is constructed, and the filter deletes it.
        // The member is only a typed shortcut.
        stream = new FrameStream(&hr, this);
    }
    FrameStream* stream;
};

// Keeps every sample it receives until told to let go.
class HoldingInputPin : public RecordingInputPin {
public:
    using RecordingInputPin::RecordingInputPin;
    // The extra reference keeps the buffer from returning to the allocator. The base call records
    // the sample first, so WaitForCalls may return just before the sample is in m_held.
    STDMETHODIMP Receive(IMediaSample* sample) override {
        HRESULT hr = RecordingInputPin::Receive(sample);
        if (hr == S_OK && hold) {
            sample->AddRef();
            std::lock_guard<std::mutex> lock(m_heldMutex);
            m_held.push_back(sample);
        }
        return hr;
    }
    // Releasing the samples gives their buffers back. The list is emptied, so a further call, such
    // as the one in TearDown, releases nothing twice.
    void LetGo() {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        for (IMediaSample* s : m_held)
            s->Release();
        m_held.clear();
    }
    // Read on the worker thread without a lock, so set it before the source is paused.
    bool hold = false;

private:
    std::mutex m_heldMutex;
    std::vector<IMediaSample*> m_held;
};

class Source : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        source = new FrameSource;
        sink = new PinFilter;
        // The filters start with no references. These are the ones TearDown gives back, and that
        // last Release destroys each filter along with its pins.
        source->AddRef();
        sink->AddRef();
        in = sink->AddPin<HoldingInputPin>(std::vector<GUID>{TypeB()});
        ASSERT_EQ(source->JoinFilterGraph(&graph, MMR_WIDE("source")), S_OK);
        ASSERT_EQ(source->stream->Connect(in, nullptr), S_OK);
    }
    // The order matters: pins cannot disconnect while their filter is active, so both filters stop
    // first. Held samples go back before the connection and its allocator are dropped, and the
    // object count is checked only after both filters are released.
    void TearDown() override {
        source->Stop();
        sink->Stop();
        in->LetGo();
        source->stream->Disconnect();
        in->Disconnect();
        source->Release();
        sink->Release();
        KitTest::TearDown();
    }
    FakeGraph graph;
    FrameSource* source = nullptr;
    PinFilter* sink = nullptr;
    HoldingInputPin* in = nullptr;
};

TEST_F(Source, WorkerFollowsPauseRunAndStop) {
    FrameStream* stream = source->stream;
    EXPECT_EQ(source->GetPinCount(), 1);
    IPin* found = nullptr;
    // Pin ids count from 1, so "1" is the first and only pin and "2" finds nothing.
    ASSERT_EQ(source->FindPin(MMR_WIDE("1"), &found), S_OK);
    EXPECT_EQ(found, static_cast<IPin*>(stream));
    // FindPin returned a counted reference, which would otherwise keep the source alive past
    // TearDown.
    found->Release();
    EXPECT_EQ(source->FindPin(MMR_WIDE("2"), &found), VFW_E_NOT_FOUND);
    LPWSTR id = nullptr;
    ASSERT_EQ(stream->QueryId(&id), S_OK);
    EXPECT_EQ(MmrWStringView(id), MMR_WIDE("1"));
    CoTaskMemFree(id);

    // The sink goes first, so that it already takes samples when the source's pause starts the
    // worker.
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    EXPECT_TRUE(stream->ThreadExists());
    EXPECT_EQ(stream->created.load(), 1);
    ASSERT_TRUE(in->WaitForCalls(3));

    ASSERT_EQ(sink->Run(0), S_OK);
    ASSERT_EQ(source->Run(0), S_OK);
    // Frames keep coming between the steps, so the wait is relative to what has arrived by now.
    size_t seen = in->Calls().size();
    ASSERT_TRUE(in->WaitForCalls(seen + 3));

    ASSERT_EQ(source->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
    EXPECT_EQ(stream->destroyed.load(), 1);
    EXPECT_EQ(stream->plays.load(), 1);  // Run answered inside the loop, no restart
    // Stop returns only after the worker has ended, so this count is final.
    const size_t delivered = in->Calls().size();

    // Frames arrived in order, stamped by their number.
    auto calls = in->Calls();
    auto starts = in->Starts();
    for (size_t i = 0; i < delivered; ++i) {
        EXPECT_EQ(calls[i], "Receive F" + std::to_string(i));
        EXPECT_EQ(starts[i], static_cast<REFERENCE_TIME>(i) * 10);
    }
    // Nothing more once stopped; a new pause starts a new worker.
    EXPECT_EQ(in->Calls().size(), delivered);
    sink->Stop();
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    EXPECT_EQ(stream->created.load(), 2);
    ASSERT_TRUE(in->WaitForCalls(delivered + 1));
}

TEST_F(Source, FillBufferEndsTheStream) {
    struct Case {
        HRESULT endCode;
        bool aborts;
    } cases[] = {{S_FALSE, false}, {E_FAIL, true}};
    for (const Case& c : cases) {
        FrameStream* stream = source->stream;
        // No worker exists at this point in either round, so the settings can be changed freely.
        // The reset makes the second round start at F0 again.
        stream->frames = 0;
        stream->limit = 2;
        stream->endCode = c.endCode;
        const size_t before = in->Calls().size();
        ASSERT_EQ(sink->Pause(), S_OK);
        ASSERT_EQ(source->Pause(), S_OK);
        // Three calls are the two frames and the end of stream. The log keeps growing over the
        // rounds, hence the offset.
        ASSERT_TRUE(in->WaitForCalls(before + 3));
        auto calls = in->Calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()),
                  (std::vector<std::string>{"Receive F0", "Receive F1", "EndOfStream"}));
        // The worker waits for the stop once the stream has ended.
        EXPECT_TRUE(stream->ThreadExists());
        ASSERT_EQ(source->Stop(), S_OK);
        auto events = graph.Events();  // complete now the worker has ended
        // The failing case comes second, so an abort left in the graph's log by it cannot be
        // mistaken for one from the S_FALSE round.
        EXPECT_EQ(!events.empty() && events.back().code == EC_ERRORABORT, c.aborts);
        ASSERT_EQ(sink->Stop(), S_OK);
        EXPECT_FALSE(stream->ThreadExists());
    }
}

TEST_F(Source, StopFreesAWorkerWaitingForABuffer) {
    in->hold = true;  // the sink keeps both buffers: the worker blocks in GetBuffer
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    ASSERT_TRUE(in->WaitForCalls(2));
    auto* allocator = static_cast<CBaseAllocator*>(in->Allocator());
    // Two recorded calls do not prove that the worker has reached GetBuffer again, so poll for the
    // waiting thread. The deadline turns a hang into a failed check.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (allocator->WaitingCount() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_EQ(allocator->WaitingCount(), 1);

    // The samples are still held, so no buffer can come free. The stop itself has to wake the
    // worker out of GetBuffer before waiting for it to end, or this call would never return.
    ASSERT_EQ(source->Stop(), S_OK);
    EXPECT_FALSE(source->stream->ThreadExists());
    // The woken worker delivers neither another frame nor an EndOfStream.
    EXPECT_EQ(in->Calls().size(), 2u);
    in->LetGo();
}

}  // namespace
}  // namespace kit_test
