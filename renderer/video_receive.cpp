// The video sample path, on the upstream streaming thread with m_csReceive held: pacing
// against audio, the sample (or its JPEG frame) to the client, then the colour-key step.
#include "platform/os/trace.h"
#include "renderer/audio_input_pin.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/mmrfilter.h"
#include "renderer/pacing.h"
#include "renderer/video_input_pin.h"

void CTaviMMRFilter::PaceVideo(IMediaSample* pSample) {
    REFERENCE_TIME start = 0;
    REFERENCE_TIME stop = 0;
    const HRESULT timed = pSample->GetTime(&start, &stop);
    if (timed != S_OK)
        start = 0;
    for (int round = 0; round < mmr::renderer::kPacingMaxRounds; ++round) {
        if (m_State != State_Running || m_bLinkFailed || timed != S_OK)
            break;
        int64_t audio = 0;
        if (!mmr::renderer::PacingReference(m_lastVideoStart, m_lastAudioStart, !m_bAudioEnded,
                                            &audio) ||
            start - audio < mmr::renderer::kPacingLead)
            break;
        mmr::renderer::PacingSleep();
    }
    if (timed == S_OK)
        m_lastVideoStart.Set(start);
}

HRESULT CTaviMMRFilter::SendJpegFrame(IMediaSample* pSample) {
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const LONG length = pSample->GetActualDataLength();
    if (data == nullptr || !m_link.Present() || m_bLinkFailed || m_pJpegEncoder == nullptr)
        return S_OK;
    BYTE* image = nullptr;
    LONG imageSize = 0;
    const int32_t encoded =
        m_pJpegEncoder->Encode(data, length, MMR_JPEG_INPUT_YUY2, m_sourceWidth, m_sourceHeight,
                               m_videoWidth, m_videoHeight, &image, &imageSize);
    if (encoded != 0)
        return static_cast<HRESULT>(encoded);  // this frame is lost; the next one tries again
    return SendPacketOf(pSample, mmr::VIDEO_SAMPLE, image, imageSize, true);
}

HRESULT CTaviMMRFilter::Receive(IMediaSample* pSample) {
    // A new type that upstream switched to with this sample has passed the check: it is the
    // input's type from here on.
    const AM_SAMPLE2_PROPERTIES* props = VideoPin()->SampleProps();
    if ((props->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 && props->pMediaType != nullptr)
        AdoptVideoType(*props->pMediaType);
    if (AudioConnected())
        PaceVideo(pSample);
    // A skipped JPEG step (no data, no link, link failed) counts as done: the local
    // renderer still gets its colour-key frame.
    HRESULT hr = m_bCompressedVideo ? SendSample(pSample, true) : SendJpegFrame(pSample);
    if (hr != S_OK)
        return hr;
    return DeliverColorKeyFrame();
}
