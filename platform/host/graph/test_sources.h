// Test sources built on CSource/CSourceStream, for the tests and the main job: uncompressed
// video (YUY2 or RGB32, any size and sign of biHeight, a moving pattern), compressed video
// of any subtype with a VideoInfo, VideoInfo2, MPEG-1 or MPEG-2 format block, and audio
// (PCM or any WAVEFORMATEX tag). Each stamps its samples (stream time from 0 at the start
// and after every seek), marks sync points and the discontinuity after a seek, seeks through
// IMediaSeeking (on the filter and on its pin) by flushing downstream and restarting at the
// new position, and ends its stream after the configured number of samples.
#pragma once

#include <vector>

#include "platform/dshow/dshow.h"

namespace mmr::host {

struct TestSourceConfig {
    enum class Kind { Video, CompressedVideo, Audio };
    Kind kind = Kind::Video;

    GUID subtype = MEDIASUBTYPE_YUY2;        // Video: YUY2 or RGB32; others: any
    LONG width = 320;                        // video
    LONG height = 240;                       // video: biHeight as given (negative: top-down)
    REFERENCE_TIME sampleDuration = 400000;  // one frame, or one audio buffer (100-ns units)
    LONG sampleCount = 25;

    // Compressed video.
    GUID formatType = FORMAT_VideoInfo;  // VideoInfo, VideoInfo2, MPEGVideo, MPEG2_VIDEO
    DWORD compressedBytes = 4096;        // bytes of each sample
    LONG keyFrameInterval = 10;          // every n-th sample is a sync point
    std::vector<BYTE> sequenceHeader;    // MPEG format blocks

    // Audio.
    WORD waveFormatTag = WAVE_FORMAT_PCM;
    WORD channels = 2;
    DWORD samplesPerSec = 44100;
    WORD bitsPerSample = 16;
    DWORD avgBytesPerSec = 0;     // compressed tags: required; PCM: derived
    WORD blockAlign = 0;          // compressed tags: required; PCM: derived
    std::vector<BYTE> waveExtra;  // bytes after the WAVEFORMATEX (cbSize)

    const WCHAR* pinName = u"Output";
};

// Frames at `fps` for `frames` frames.
TestSourceConfig VideoSourceConfig(GUID subtype, LONG width, LONG height, double fps, LONG frames);
TestSourceConfig CompressedVideoSourceConfig(GUID subtype, GUID formatType, LONG width, LONG height,
                                             double fps, LONG frames);
TestSourceConfig PcmAudioSourceConfig(WORD channels, DWORD samplesPerSec, WORD bits,
                                      REFERENCE_TIME bufferDuration, LONG buffers);

// A new test source with one reference; E_INVALIDARG for a configuration that makes no
// stream (sizes, durations or counts out of range, an unknown format type).
HRESULT CreateTestSource(const TestSourceConfig& config, IBaseFilter** ppFilter);

// The media type the source offers for a configuration (what its pin proposes).
HRESULT TestSourceMediaType(const TestSourceConfig& config, AM_MEDIA_TYPE* pmt);

}  // namespace mmr::host
