/*
 * Registers the demultiplexer, decoder and audio renderer with the host run time.
 * RegisterMediaClasses first redirects FFmpeg's log, then registers the creation functions, adds
 * filter descriptions for the decoder and renderer, and last writes the file extensions that lead
 * to the demultiplexer. It stops at the first failure and leaves in place what was done before.
 */
#include "platform/host/media/media_classes.h"

#include <string>

#include "platform/com/guid_text.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/media/audio_renderer.h"
#include "platform/host/media/decoder_filter.h"
#include "platform/host/media/demux_filter.h"
#include "platform/host/media/media_guids.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

extern "C" {
#include <libavutil/log.h>
}

namespace mmr::media {
namespace {

using mmr::host::RegisteredFilter;
using mmr::host::RegisteredPin;

RegisteredFilter DecoderRegistration() {
    RegisteredFilter f;
    f.clsid = CLSID_MmrHostDecoder;
    f.name = "Host decoder";
    f.merit = MERIT_NORMAL;
    RegisteredPin in;
    in.name = "XForm In";
    in.instances = 1;
    // GUID_NULL as subtype stands for any, so the decoder is offered all video and audio; whether
    // a format can really be decoded is not settled by this entry.
    in.types = {{MEDIATYPE_Video, GUID_NULL}, {MEDIATYPE_Audio, GUID_NULL}};
    RegisteredPin out;
    out.name = "XForm Out";
    out.flags = REG_PINFLAG_B_OUTPUT;
    out.instances = 1;
    out.types = {{MEDIATYPE_Video, MEDIASUBTYPE_YUY2},
                 {MEDIATYPE_Video, MEDIASUBTYPE_RGB32},
                 {MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
    f.pins = {in, out};
    return f;
}

RegisteredFilter AudioRendererRegistration() {
    RegisteredFilter f;
    f.clsid = CLSID_MmrHostAudioRenderer;
    f.name = "Audio Renderer";
    f.merit = MERIT_PREFERRED;
    RegisteredPin in;
    in.name = "Audio Input pin";
    in.flags = REG_PINFLAG_B_RENDERER;
    in.instances = 1;
    in.types = {{MEDIATYPE_Audio, MEDIASUBTYPE_PCM}, {MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT}};
    f.pins = {in};
    return f;
}

HRESULT WriteExtensions() {
    mmr::os::Registry& reg = mmr::os::GetRegistry();
    const std::string clsid = MmrGuidToString(CLSID_MmrHostDemux);
    for (const char* ext : kDemuxExtensions) {
        mmr::os::RegKey key = 0;
        if (reg.CreateKey(mmr::os::RegRoot::ClassesRoot,
                          std::string("Media Type\\Extensions\\") + ext, &key) != mmr::os::kRegOk)
            return E_FAIL;
        const LONG r = mmr::os::SetStringValue(reg, key, "Source Filter", clsid);
        // The key is closed before the result is looked at, so that a failed write does not leak
        // it.
        reg.CloseKey(key);
        if (r != mmr::os::kRegOk)
            return E_FAIL;
    }
    return S_OK;
}

// FFmpeg's own messages go where the host's traces go, not to the player's stderr.
void TraceFfmpeg(void* avcl, int level, const char* fmt, va_list args) {
    // FFmpeg's levels grow with verbosity, so this drops everything less serious than a warning.
    if (level > AV_LOG_WARNING)
        return;
    char line[512];
    int prefix = 1;
    // Cuts a longer message to the 511 characters that fit. prefix is local, so each call is
    // formatted as the start of a line.
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
    MmrTrace("ffmpeg: %s", line);
}

}  // namespace

HRESULT RegisterMediaClasses() {
    // Set before anything else; the callback holds for the whole process.
    av_log_set_callback(TraceFfmpeg);
    const struct {
        const CLSID* clsid;
        mmr::host::BuiltinCreateFunction create;
    } classes[] = {
        {&CLSID_MmrHostDemux, CreateDemux},
        {&CLSID_MmrHostDecoder, CreateDecoder},
        {&CLSID_MmrHostAudioRenderer, CreateAudioRenderer},
    };
    for (const auto& c : classes) {
        HRESULT hr = mmr::host::RegisterBuiltinClass(*c.clsid, c.create);
        if (FAILED(hr))
            return hr;
    }
    mmr::host::AddBuiltinRegistration(DecoderRegistration());
    mmr::host::AddBuiltinRegistration(AudioRendererRegistration());
    return WriteExtensions();
}

}  // namespace mmr::media
