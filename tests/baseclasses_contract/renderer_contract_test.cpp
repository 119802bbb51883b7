// What a renderer built on the transform filter relies on from the kit: its pins found by id
// wherever it places them, connections through its hooks, Run reaching its own Pause, the
// locks each hook runs under, the streaming refusals, seeking past the output pin, and two
// streaming threads running across state changes.
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/com/wstring.h"
#include "tests/baseclasses_contract/renderer_shape.h"

namespace contract {
namespace {

using Calls = std::vector<std::string>;

// These tests drive a RendererShape through a RendererGraph and check what the kit does around it.
// Upstream pins push samples, flushes and end of stream in; the renderer notes its hooks with the
// locks held, the sink counts what comes out, and the fake graph keeps the events. A test clears
// the record after its setup, does one step, then compares record, return code and state. The
// graph is a local of the test body, so it is torn down before the base fixture compares the live
// object count, and a reference left over by a test shows up there.
class RendererContract : public ContractTest {};

// Turns any result other than S_OK into null, so an unknown id can be compared like a found pin.
// The pointer returned is borrowed: use it while the filter lives and do not release it.
IPin* Find(CBaseFilter* filter, const char16_t* id) {
    IPin* pin = nullptr;
    if (filter->FindPin(reinterpret_cast<LPCWSTR>(id), &pin) != S_OK)
        return nullptr;
    pin->Release();  // the filter keeps it alive
    return pin;
}

// QueryId allocates the string for its caller, so the text is copied before CoTaskMemFree. A
// failed query gives "?", which matches none of the expected ids.
std::u16string PinId(IPin* pin) {
    LPWSTR id = nullptr;
    if (pin->QueryId(&id) != S_OK)
        return u"?";
    std::u16string text(reinterpret_cast<const char16_t*>(id));
    CoTaskMemFree(id);
    return text;
}

TEST_F(RendererContract, PinsAreFoundByIdWhereverTheFilterPlacesThem) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    EXPECT_EQ(r->GetPinCount(), 2);
    EXPECT_EQ(r->GetPin(2), nullptr);
    EXPECT_EQ(Find(r, u"In"), static_cast<IPin*>(r->Video()));
    // Before the video input is connected GetPin(2) gives null, so a search over the listed pins
    // cannot reach the output.
    EXPECT_EQ(Find(r, u"Out"), nullptr) << "an output the filter does not list";
    EXPECT_EQ(Find(r, u"Audio input pin"), static_cast<IPin*>(r->Audio()));
    // The two transform pins answer with the kit's ids "In" and "Out", not with the names GetPin
    // constructs them with; the audio pin, a plain input pin, answers with its name.
    EXPECT_EQ(PinId(r->Video()), u"In");
    EXPECT_EQ(PinId(r->Output()), u"Out");
    EXPECT_EQ(PinId(r->Audio()), u"Audio input pin");

    ASSERT_EQ(g.video->pin->Connect(r->Video(), nullptr), S_OK);
    EXPECT_EQ(r->GetPinCount(), 3);
    EXPECT_EQ(Find(r, u"Out"), static_cast<IPin*>(r->Output()));

    IEnumPins* pins = nullptr;
    ASSERT_EQ(r->EnumPins(&pins), S_OK);
    IPin* got[4] = {};
    ULONG fetched = 0;
    // Asking for four pins when three exist gives S_FALSE with fetched set to 3. The order is that
    // of GetPin: audio 0, video 1, output 2.
    EXPECT_EQ(pins->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(got[0], static_cast<IPin*>(r->Audio()));
    EXPECT_EQ(got[1], static_cast<IPin*>(r->Video()));
    EXPECT_EQ(got[2], static_cast<IPin*>(r->Output()));
    // Next hands out a reference with each pin, and a pin's count is kept by its filter, so one
    // missed here would keep the renderer alive past the test.
    for (ULONG i = 0; i < fetched; ++i)
        got[i]->Release();
    pins->Release();
}

TEST_F(RendererContract, ConnectionsGoThroughTheFilterHooks) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    EXPECT_TRUE(FAILED(r->Output()->Connect(g.sink->pin, nullptr)))
        << "the output connects only after the video input";
    r->ClearCalls();

    ASSERT_EQ(g.video->pin->Connect(r->Video(), nullptr), S_OK);
    // The whole record is compared: the upstream pin offers one type, so the input check runs
    // once, under the filter lock that the connecting pin takes.
    EXPECT_EQ(r->Calls(), (Calls{"CheckInputType[F]"})) << "no CheckTransform without an output";
    ASSERT_EQ(g.audio->pin->Connect(r->Audio(), nullptr), S_OK);
    r->ClearCalls();
    ASSERT_EQ(r->Output()->Connect(g.sink->pin, nullptr), S_OK);
    Calls calls = r->Calls();
    // These are searched for instead of comparing the whole record, so the number and order of
    // negotiation calls stay open.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CheckTransform[F]"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DecideBufferSize[F]"), calls.end());
    CMediaType agreed;
    ASSERT_EQ(r->Output()->ConnectionMediaType(&agreed), S_OK);
    EXPECT_TRUE(IsEqualGUID(*agreed.Subtype(), MEDIASUBTYPE_RGB32));

    // With the output connected a proposed input type is checked against it too.
    struct Case {
        const GUID* major;
        HRESULT accept;
        Calls calls;
    };
    // QueryAccept takes no filter lock, hence the empty brackets. Video passes CheckInputType and
    // goes on to CheckTransform; audio gets E_INVALIDARG from CheckInputType, which ends the check
    // there and reaches the caller as S_FALSE.
    for (const Case& c : {Case{&MEDIATYPE_Video, S_OK, {"CheckInputType[]", "CheckTransform[]"}},
                          Case{&MEDIATYPE_Audio, S_FALSE, {"CheckInputType[]"}}}) {
        r->ClearCalls();
        CMediaType proposed = MakeType(*c.major, MEDIASUBTYPE_RGB32);
        EXPECT_EQ(r->Video()->QueryAccept(&proposed), c.accept);
        EXPECT_EQ(r->Calls(), c.calls);
    }
}

TEST_F(RendererContract, StateChangesReachTheFilterUnderItsLocks) {
    RendererGraph g;
    g.ConnectAll();
    RendererShape* r = g.renderer;
    r->ClearCalls();

    EXPECT_EQ(r->Run(1234), S_OK);
    // The base's Run finds the filter stopped and calls the virtual Pause while Run still holds
    // m_csFilter; this works because a critical section can be entered again by its owner. Pause
    // then adds the receive and stream locks around StartStreaming, giving "FRS".
    EXPECT_EQ(r->Calls(), (Calls{"Run[F]", "Pause[F]", "StartStreaming[FRS]"}))
        << "Run from stopped goes through the filter's own Pause";
    EXPECT_EQ(r->State(), State_Running);
    EXPECT_EQ(r->StartTime(), 1234);

    r->ClearCalls();
    EXPECT_EQ(r->Pause(), S_OK);
    // Pausing from running skips StartStreaming, since the state is no longer stopped.
    EXPECT_EQ(r->Calls(), (Calls{"Pause[F]"}));
    EXPECT_EQ(r->State(), State_Paused);

    r->ClearCalls();
    EXPECT_EQ(r->Stop(), S_OK);
    // The kit's Stop adds the receive lock around StopStreaming. The stream lock belongs to the
    // renderer and its Stop does not take it, so there is no S.
    EXPECT_EQ(r->Calls(), (Calls{"Stop[F]", "StopStreaming[FR]"}));
    EXPECT_EQ(r->State(), State_Stopped);
    EXPECT_FALSE(r->EOSDelivered());

    r->startStreamingResult = E_FAIL;
    // StartStreaming's E_FAIL makes Pause return before the base's Pause changes the state, and
    // Run passes the same code on.
    EXPECT_EQ(r->Run(5), E_FAIL);
    EXPECT_EQ(r->State(), State_Stopped) << "a failed start leaves the filter stopped";
}

TEST_F(RendererContract, VideoStreamingChecksAndHooks) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    ASSERT_EQ(g.video->pin->Connect(r->Video(), nullptr), S_OK);
    g.Pause();
    // The transform input pin refuses the sample before the filter's Receive hook, so the count
    // below stays 0.
    EXPECT_EQ(g.video->pin->Push("v", 1), VFW_E_NOT_CONNECTED) << "no output connection";
    EXPECT_EQ(r->videoSamples, 0);
    g.Stop();

    ASSERT_EQ(r->Output()->Connect(g.sink->pin, nullptr), S_OK);
    // Pausing the upstream alone commits its allocator, so Push gets a buffer and the refusal that
    // follows comes from the stopped renderer.
    EXPECT_EQ(g.video->Pause(), S_OK);  // upstream may push before the renderer pauses
    EXPECT_EQ(g.video->pin->Push("v", 1), VFW_E_WRONG_STATE);
    EXPECT_EQ(g.video->Stop(), S_OK);

    g.Pause();
    r->ClearCalls();
    EXPECT_EQ(g.video->pin->Push("v", 1), S_OK);
    EXPECT_EQ(r->Calls(), (Calls{"Receive[R]"}));
    EXPECT_EQ(g.sink->pin->samples, 1) << "a key frame downstream while paused";

    r->ClearCalls();
    EXPECT_EQ(g.video->pin->DeliverBeginFlush(), S_OK);
    // The upstream still gets a buffer here; the renderer's input pin turns the sample away, so
    // the record below has a single Receive, for the sample stamped 3.
    EXPECT_EQ(g.video->pin->Push("v", 2), S_FALSE) << "dropped while flushing";
    EXPECT_EQ(g.video->pin->DeliverEndFlush(), S_OK);
    EXPECT_EQ(g.video->pin->Push("v", 3), S_OK);
    EXPECT_EQ(r->Calls(), (Calls{"BeginFlush[F]", "EndFlush[F]", "Receive[R]"}));
    EXPECT_EQ(g.sink->pin->beginFlushes, 1);
    EXPECT_EQ(g.sink->pin->endFlushes, 1);

    r->ClearCalls();
    EXPECT_EQ(g.video->pin->DeliverEndOfStream(), S_OK);
    EXPECT_EQ(r->Calls(), (Calls{"EndOfStream[R]"}));
    auto events = g.graph.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_COMPLETE);
    // The hook passes 0 for both parameters; for EC_COMPLETE the base's NotifyEvent puts the
    // filter's own IBaseFilter pointer in the second.
    EXPECT_EQ(events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(r)));
}

TEST_F(RendererContract, SampleWithARefusedTypeIsARunTimeError) {
    RendererGraph g;
    g.ConnectAll();
    g.Pause();
    IMediaSample* sample = nullptr;
    ASSERT_EQ(g.video->pin->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), S_OK);
    CMediaType audio = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM);
    sample->SetMediaType(&audio);
    g.renderer->ClearCalls();
    // The type attached to the sample sends it through CheckInputType on the streaming thread, so
    // the record shows the receive lock and not the filter lock. The refusal raises EC_ERRORABORT
    // and the Receive hook is not reached.
    EXPECT_EQ(g.video->pin->Deliver(sample), VFW_E_INVALIDMEDIATYPE);
    sample->Release();
    EXPECT_EQ(g.renderer->Calls(), (Calls{"CheckInputType[R]"}));
    auto events = g.graph.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    // The error sticks to the input pin: even a sample without a type change is now refused.
    EXPECT_EQ(g.video->pin->Push("v", 1), VFW_E_RUNTIME_ERROR);
    EXPECT_EQ(g.renderer->videoSamples, 0);
}

TEST_F(RendererContract, AudioPinStandsForTheFilterWithoutVideo) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    ASSERT_EQ(g.audio->pin->Connect(r->Audio(), nullptr), S_OK);
    g.Pause();
    r->ClearCalls();
    EXPECT_EQ(g.audio->pin->Push("a", 1), S_OK);
    EXPECT_EQ(g.audio->pin->DeliverBeginFlush(), S_OK);
    EXPECT_EQ(g.audio->pin->Push("a", 2), S_FALSE);
    EXPECT_EQ(g.audio->pin->DeliverEndFlush(), S_OK);
    EXPECT_EQ(g.audio->pin->DeliverEndOfStream(), S_OK);
    // With no video input the flushes and end of stream go to the filter's hooks under the filter
    // lock, while the sample holds just the stream lock. The push during the flush leaves no
    // entry, so audioSamples is 1.
    EXPECT_EQ(r->Calls(),
              (Calls{"AudioReceive[S]", "BeginFlush[F]", "EndFlush[F]", "EndOfStream[F]"}));
    EXPECT_EQ(r->audioSamples, 1);
}

TEST_F(RendererContract, OutputSeekingPassesThroughTheVideoInput) {
    RendererGraph g;
    g.ConnectAll();
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(
        g.renderer->Output()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
        S_OK);
    LONGLONG duration = 0;
    EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
    // The two upstream filters report different durations, 70,000,000 for video and 50,000,000 for
    // audio, so the value shows which input the output pin's seeking went through.
    EXPECT_EQ(duration, RendererGraph::kVideoDuration)
        << "answered upstream of the audio pin at position 0 instead";
    seeking->Release();
}

// A downstream renderer asks the output pin's seeking (its stop position at end of stream)
// on a thread of its own while the control thread holds the filter lock, possibly waiting for
// the receive lock that thread's caller holds. The pass-through reaches upstream through
// CBasePin::ConnectedTo, which must not wait for the pin lock; the kit's takes it.
TEST_F(RendererContract, OutputSeekingDoesNotWaitForTheFilterLock) {
    RendererGraph g;
    g.ConnectAll();
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(
        g.renderer->Output()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
        S_OK);
    // The pins use the filter lock as their pin lock, so holding it here stands for a control
    // thread in the middle of a state change.
    std::unique_lock<CCritSec> held(*g.renderer->FilterLock());
    // The call needs a thread of its own: on this one the lock could simply be entered again and
    // the test would prove nothing.
    auto asked = std::async(std::launch::async, [&] {
        LONGLONG stop = 0;
        return seeking->GetStopPosition(&stop);
    });
    const bool answered =
        asked.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    // Unlock before checking, so that a call which did wait can finish and get() below returns
    // instead of hanging the test.
    held.unlock();
    EXPECT_TRUE(answered) << "the seeking call waited for the filter lock";
    EXPECT_EQ(asked.get(), S_OK);
    seeking->Release();
}

TEST_F(RendererContract, StopReleasesAnUpstreamWaitingForAnAudioBuffer) {
    RendererGraph g;
    g.ConnectAll();
    g.Pause();
    IMediaSample* held[2] = {};
    // The upstream pin asks for two buffers, so holding two empties the allocator and the next
    // request has to wait.
    for (IMediaSample*& s : held)
        ASSERT_EQ(g.audio->pin->GetDeliveryBuffer(&s, nullptr, nullptr, 0), S_OK);
    auto waiting = std::async(std::launch::async, [&] {
        IMediaSample* s = nullptr;
        HRESULT hr = g.audio->pin->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
        if (s != nullptr)
            s->Release();
        return hr;
    });
    // Still waiting after 50 ms means that the thread is blocked in the allocator and did not fail
    // at once.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The renderer alone is stopped, so the wake-up must come from its audio pin decommitting the
    // allocator, not from the upstream filter's own Stop.
    EXPECT_EQ(g.renderer->Stop(), S_OK);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(FAILED(waiting.get()));
    for (IMediaSample* s : held)
        s->Release();
}

TEST_F(RendererContract, TwoStreamingThreadsAcrossStateChanges) {
    RendererGraph g;
    g.ConnectAll();
    g.Pause();
    std::atomic<bool> done{false};
    // Pushes fail while a filter is stopped, so the thread yields and tries again. The loop count
    // bounds the thread even if done is never seen.
    auto pusher = [&](UpstreamPin* pin) {
        for (int i = 0; i < 1000000 && !done; ++i) {
            if (FAILED(pin->Push("x", i + 1)))
                std::this_thread::yield();
        }
    };
    std::thread videoThread(pusher, g.video->pin);
    std::thread audioThread(pusher, g.audio->pin);
    // A round passes through running, paused and stopped and ends paused, so after the last one
    // the renderer accepts samples again.
    for (int round = 0; round < 200; ++round) {
        g.Run(round);
        g.Pause();
        g.Stop();
        g.Pause();
    }
    done = true;
    videoThread.join();
    audioThread.join();

    // No streaming entry may show F: a streaming thread holding the filter lock could deadlock
    // with a state change that takes the filter lock first and then waits for the receive lock.
    for (const std::string& call : g.renderer->Calls()) {
        if (call.rfind("Receive", 0) == 0) {
            EXPECT_EQ(call, "Receive[R]");
        } else if (call.rfind("AudioReceive", 0) == 0) {
            EXPECT_EQ(call, "AudioReceive[S]");
        } else if (call.rfind("StartStreaming", 0) == 0) {
            EXPECT_EQ(call, "StartStreaming[FRS]");
        }
    }
    // Both threads are joined, so the counters stand still and the two pushes account for exactly
    // two more samples.
    const int before = g.renderer->videoSamples + g.renderer->audioSamples;
    EXPECT_EQ(g.video->pin->Push("v", 1), S_OK);
    EXPECT_EQ(g.audio->pin->Push("a", 1), S_OK);
    EXPECT_EQ(g.renderer->videoSamples + g.renderer->audioSamples, before + 2);
}

// The client link's reader thread raises EC_COMPLETE without a filter lock while the control
// thread may be taking the filter out of its graph.
TEST_F(RendererContract, EventsMayBeRaisedWhileTheFilterLeavesItsGraph) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    std::atomic<bool> done{false};
    std::atomic<size_t> raised{0};
    std::thread reader([&] {
        while (!done) {
            HRESULT hr = r->NotifyEvent(EC_COMPLETE, 0, 0);
            // S_OK means the event reached the graph's sink; E_NOTIMPL means the filter was out of
            // the graph at that moment.
            EXPECT_TRUE(hr == S_OK || hr == E_NOTIMPL) << hr;
            if (hr == S_OK)
                ++raised;
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(r->JoinFilterGraph(nullptr, nullptr), S_OK);
        EXPECT_EQ(r->JoinFilterGraph(&g.graph, MMR_WIDE("renderer")), S_OK);
    }
    done = true;
    reader.join();
    // One recorded event for each S_OK: none was lost and none came in unreported.
    EXPECT_EQ(g.graph.Events().size(), raised.load());
}

TEST_F(RendererContract, GraphMembershipHoldsNoReference) {
    RendererGraph g;
    RendererShape* r = g.renderer;
    EXPECT_EQ(r->Graph(), static_cast<IFilterGraph*>(&g.graph));
    // A counted pointer from filter to graph would form a cycle with a graph that holds its
    // filters.
    EXPECT_EQ(g.graph.refs(), 0u);
    FILTER_INFO info = {};
    ASSERT_EQ(r->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.achName)), u"renderer");
    // QueryFilterInfo, unlike membership, does add a reference to the graph it returns, and the
    // caller has to drop it.
    info.pGraph->Release();
    EXPECT_EQ(r->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(r->Graph(), nullptr);
    EXPECT_EQ(r->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL) << "no sink once out of the graph";
    EXPECT_TRUE(g.graph.Events().empty());
}

}  // namespace
}  // namespace contract
