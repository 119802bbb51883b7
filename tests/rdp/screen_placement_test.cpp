// The add-in's placement of the video over the RDP window: the server's rectangles mapped
// to the screen, placed again when the window moves, is scaled or goes away, and never for
// a session that has ended. The window's whereabouts are scripted; the X lookup itself is
// exercised by the field tests.
#include "rdp/addin/screen_placement.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mmr::rdp {
namespace {

using client::SessionControl;
using namespace std::chrono_literals;

// The test calls Set from its own thread while the placement polls Find, so both take the mutex
// and Find returns a whole copy, not a mix of an old and a new area.
class ScriptedWindow : public ClientWindow {
public:
    explicit ScriptedWindow(ScreenArea a) : area_(a) {}
    ScreenArea Find() override {
        std::lock_guard<std::mutex> lock(mu_);
        return area_;
    }
    void Set(ScreenArea a) {
        std::lock_guard<std::mutex> lock(mu_);
        area_ = a;
    }

private:
    std::mutex mu_;
    ScreenArea area_;
};

// Keeps every window placement it is told of.
class Recorder : public client::MediaSink {
public:
    // This state lives outside the Recorder because the sink is handed over to Wrap and destroyed
    // before the test's last look at the placements. The mutex guards both vectors, and a control
    // of either sort wakes the waiters.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<int32_t, std::array<int32_t, 4>>> placed;
        std::vector<SessionControl::Kind> others;
    };
    explicit Recorder(Shared* s) : s_(s) {}
    void OnVideo(const client::VideoFrame&) override {}
    void OnAudio(const client::AudioBlock&) override {}
    void OnControl(const SessionControl& c) override {
        std::lock_guard<std::mutex> lock(s_->mu);
        if (c.kind == SessionControl::Kind::kWindow)
            s_->placed.push_back({c.session, {c.rect[0], c.rect[1], c.rect[2], c.rect[3]}});
        else
            s_->others.push_back(c.kind);
        s_->cv.notify_all();
    }

private:
    // Not owned: the Shared must outlive the recorder. The test declares it before the sink, so it
    // is destroyed later even when an ASSERT returns early.
    Shared* s_;
};

// The rectangle is x, y, width, height. Left out, it is four zeros, which is enough for the kinds
// whose rectangle the Recorder does not keep.
SessionControl Control(SessionControl::Kind kind, int32_t session, std::array<int32_t, 4> r = {}) {
    SessionControl c;
    c.kind = kind;
    c.session = session;
    std::copy(r.begin(), r.end(), c.rect);
    return c;
}

// Both conditions matter: the count keeps an older placement with the same rectangle from
// satisfying the wait, and the comparison looks at the newest one only. Gives false after five
// seconds.
bool WaitPlaced(Recorder::Shared& s, size_t n, std::array<int32_t, 4> last) {
    std::unique_lock<std::mutex> lock(s.mu);
    return s.cv.wait_for(lock, 5s,
                         [&] { return s.placed.size() >= n && s.placed.back().second == last; });
}

TEST(ScreenPlacement, MapsTheServersRectangleOntoTheRdpWindowAndFollowsIt) {
    auto window = std::make_unique<ScriptedWindow>(ScreenArea{true, true, 120, 80, 800, 600});
    ScriptedWindow* w = window.get();
    // Declared before the placement so that they are destroyed after it: its log callback holds
    // both by reference.
    std::vector<std::string> log;
    std::mutex log_mu;
    ScreenPlacement placement(
        std::move(window), DesktopView{800, 600, false},
        [&](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mu);
            log.push_back(line);
        },
        5ms);
    Recorder::Shared s;
    auto sink = placement.Wrap(std::make_unique<Recorder>(&s), 2);
    sink->OnControl(Control(SessionControl::Kind::kStart, 7));
    sink->OnControl(Control(SessionControl::Kind::kWindow, 7, {10, 20, 320, 240}));
    sink->OnControl(Control(SessionControl::Kind::kRun, 7));
    // 120 + 10 and 80 + 20 give 130, 100. The size stays as sent, since the window and the desktop
    // are both 800 by 600.
    ASSERT_TRUE(WaitPlaced(s, 1, {130, 100, 320, 240}));

    // The server sends nothing new here: its last rectangle is placed again at 300 + 10, 200 + 20.
    w->Set(ScreenArea{true, true, 300, 200, 800, 600});  // moved
    ASSERT_TRUE(WaitPlaced(s, 2, {310, 220, 320, 240}));
    // The position is still mapped as before; only width and height drop to zero.
    w->Set(ScreenArea{true, false, 300, 200, 800, 600});  // unmapped: hidden
    ASSERT_TRUE(WaitPlaced(s, 3, {310, 220, 0, 0}));
    w->Set(ScreenArea{true, true, 0, 0, 800, 600});
    ASSERT_TRUE(WaitPlaced(s, 4, {10, 20, 320, 240}));

    // Once the session has ended, a move places nothing for it.
    sink->OnControl(Control(SessionControl::Kind::kDestroy, 7));
    size_t before;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        before = s.placed.size();
        // Checked without a wait, so the wrapped sink has to pass these controls on before
        // OnControl returns, and in the order they came.
        EXPECT_EQ(s.others, (std::vector<SessionControl::Kind>{SessionControl::Kind::kStart,
                                                               SessionControl::Kind::kRun,
                                                               SessionControl::Kind::kDestroy}));
    }
    w->Set(ScreenArea{true, true, 50, 50, 800, 600});
    // The poller has seen the move once Current() says so; it places nothing after that.
    for (int i = 0; i < 500 && placement.Current().x != 50; ++i)
        std::this_thread::sleep_for(2ms);
    // The loop above gives up after 500 rounds of 2 ms; this tells a poller that never saw the
    // move from one that saw it and placed nothing.
    ASSERT_EQ(placement.Current().x, 50);
    sink.reset();  // waits for nothing: the poller holds no sink now
    std::lock_guard<std::mutex> lock(s.mu);
    EXPECT_EQ(s.placed.size(), before);
    std::lock_guard<std::mutex> l2(log_mu);
    ASSERT_FALSE(log.empty());
    // The first line belongs to the first placement; its channel number is the 2 given to Wrap.
    EXPECT_EQ(log.front(),
              "{\"rec\":\"placement\",\"chan\":2,\"session\":7,\"server\":[10,20,320,240],"
              "\"screen\":[130,100,320,240],\"rdp_window\":true}");
}

TEST(ScreenPlacement, MapRectCases) {
    struct Case {
        const char* name;
        ScreenArea area;
        DesktopView desktop;
        std::array<int32_t, 4> in, want;
    };
    // With smart sizing a 400 by 300 window over an 800 by 600 desktop halves position and size
    // alike: 100, 60, 320, 240 becomes 50, 30, 160, 120. Without it only the window's offset is
    // added, as in 5 + 40 and 6 + 30.
    const Case cases[] = {
        {"no RDP window: as the server says", {}, {800, 600, false}, {5, 6, 7, 8}, {5, 6, 7, 8}},
        {"offset", {true, true, 40, 30, 800, 600}, {800, 600, false}, {5, 6, 7, 8}, {45, 36, 7, 8}},
        {"smart sizing halves",
         {true, true, 0, 0, 400, 300},
         {800, 600, true},
         {100, 60, 320, 240},
         {50, 30, 160, 120}},
        {"a window the size of the desktop is not scaled without smart sizing",
         {true, true, 0, 0, 400, 300},
         {800, 600, false},
         {100, 60, 320, 240},
         {100, 60, 320, 240}},
        {"unmapped hides",
         {true, false, 40, 30, 800, 600},
         {800, 600, false},
         {5, 6, 7, 8},
         {45, 36, 0, 0}},
    };
    for (const Case& c : cases) {
        int32_t out[4];
        MapRect(c.in.data(), PlacementOf(c.area, c.desktop), out);
        EXPECT_EQ((std::array<int32_t, 4>{out[0], out[1], out[2], out[3]}), c.want) << c.name;
    }
}

}  // namespace
}  // namespace mmr::rdp
