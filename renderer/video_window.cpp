// Window tracking: the downstream renderer's window and video controls, and the thread that
// reports where the video rectangle lies on the desktop (VIDEO_WINDOW) and follows the
// speakers' mute switch.
#include <chrono>

#include "platform/os/trace.h"
#include "renderer/mmrfilter.h"
#include "renderer/output_pin.h"

namespace {

constexpr auto kWindowRound = std::chrono::milliseconds(100);

bool IsVideoRendererClass(REFCLSID clsid) {
    return IsEqualCLSID(clsid, CLSID_VideoRenderer) ||
           IsEqualCLSID(clsid, CLSID_VideoRendererDefault) ||
           IsEqualCLSID(clsid, CLSID_OverlayMixer) ||
           IsEqualCLSID(clsid, CLSID_VideoMixingRenderer);
}

}  // namespace

void CTaviMMRFilter::FindVideoWindow() {
    if (m_pVideoWindow.load() != nullptr || m_pGraph == nullptr)
        return;
    IEnumFilters* filters = nullptr;
    if (FAILED(m_pGraph->EnumFilters(&filters)) || filters == nullptr) {
        MmrTrace("IVideoWindow Not Found\n");
        return;
    }
    filters->Reset();
    IBaseFilter* filter = nullptr;
    ULONG fetched = 0;
    while (m_pVideoWindow.load() == nullptr && filters->Next(1, &filter, &fetched) == S_OK &&
           fetched == 1 && filter != nullptr) {
        CLSID clsid{};
        if (SUCCEEDED(filter->GetClassID(&clsid)) && IsVideoRendererClass(clsid)) {
            IVideoWindow* window = nullptr;
            IBasicVideo* video = nullptr;
            filter->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&window));
            filter->QueryInterface(IID_IBasicVideo, reinterpret_cast<void**>(&video));
            if (window != nullptr && video != nullptr) {
                m_pBasicVideo.store(video);
                m_pVideoWindow.store(window);
            } else {
                if (window != nullptr)
                    window->Release();
                if (video != nullptr)
                    video->Release();
            }
        }
        filter->Release();
        filter = nullptr;
    }
    filters->Release();
    MmrTrace(m_pVideoWindow.load() != nullptr ? "IVideoWindow Found\n"
                                              : "IVideoWindow Not Found\n");
}

int32_t CTaviMMRFilter::UpdateVideoWindowPosition() {
    IVideoWindow* window = m_pVideoWindow.load();
    IBasicVideo* video = m_pBasicVideo.load();
    if (window == nullptr || video == nullptr || m_pOutput == nullptr || !m_pOutput->IsConnected())
        return 0;
    LONG visible = OAFALSE;
    if (FAILED(window->get_Visible(&visible)) || visible == OAFALSE)
        return 0;
    LONG left = 0, top = 0, width = 0, height = 0;
    LONG dLeft = 0, dTop = 0, dWidth = 0, dHeight = 0;
    window->GetWindowPosition(&left, &top, &width, &height);
    video->GetDestinationPosition(&dLeft, &dTop, &dWidth, &dHeight);
    const LONG rect[4] = {left + dLeft, top + dTop, dWidth, dHeight};
    if (std::equal(rect, rect + 4, m_lastWindowRect))
        return 0;
    int32_t status = 0;
    if (m_link.Present() && !m_bLinkFailed) {
        uint8_t payload[16];
        for (int i = 0; i < 4; ++i)
            mmr::MmrPutLe32(payload + 4 * i, static_cast<uint32_t>(rect[i]));
        status = SendCommand(mmr::VIDEO_WINDOW, payload, sizeof payload, mmr::kMmrNoWait);
    }
    if (status == 0) {
        MmrTrace("Video Window: %d, %d, %d, %d\n", static_cast<int>(rect[0]),
                 static_cast<int>(rect[1]), static_cast<int>(rect[2]), static_cast<int>(rect[3]));
        std::copy(rect, rect + 4, m_lastWindowRect);
    }
    return status;
}

void CTaviMMRFilter::VideoWindowThread() {
    auto stopAsked = [this] {
        std::lock_guard<std::mutex> hold(m_windowStopMutex);
        return m_windowStop;
    };
    while (!m_bLinkFailed && !stopAsked()) {
        const int32_t status = UpdateVideoWindowPosition();
        {
            // The round's wait ends at once when the filter asks the thread to stop.
            std::unique_lock<std::mutex> hold(m_windowStopMutex);
            m_windowStopChanged.wait_for(hold, kWindowRound, [this] { return m_windowStop; });
            if (m_windowStop)
                return;
        }
        // No window messages on this thread to pump: the host has no windows and the
        // Windows build's renderer windows belong to the renderer's own thread.
        m_basicAudio.PollMuteState();
        if (status != 0)
            return;
    }
}

void CTaviMMRFilter::StartWindowThread() {
    std::lock_guard<std::mutex> hold(m_windowThreadMutex);
    if (m_hWindowThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> stop(m_windowStopMutex);
        m_windowStop = false;
    }
    try {
        m_hWindowThread = std::thread(&CTaviMMRFilter::VideoWindowThread, this);
    } catch (const std::system_error&) {
        MmrTrace("window thread cannot be started\n");
    }
}

void CTaviMMRFilter::StopWindowThread() {
    std::lock_guard<std::mutex> hold(m_windowThreadMutex);
    if (!m_hWindowThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> stop(m_windowStopMutex);
        m_windowStop = true;
    }
    m_windowStopChanged.notify_all();
    // Bounded: the thread is at most inside one report (sent without waiting) or one volume
    // exchange, which the network server ends within its command wait.
    m_hWindowThread.join();
    m_hWindowThread = std::thread();
}
