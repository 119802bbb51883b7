// Shared pieces of the media tests: a private registry with the graph and media classes,
// a directory for the clips the test makes, and the clips the tests play.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/com/wstring.h"
#include "platform/host/media/media_guids.h"
#include "tests/host_graph/graph_fixture.h"
#include "tests/media/clip_maker.h"

namespace mmr::test {

// A clip of the table: how it is made and what the demultiplexer's pins must announce.
struct ClipCase {
    const char* name;
    const char* extension;  // dot included
    ClipSpec spec;
    GUID videoSubtype;  // GUID_NULL: none expected
    GUID videoFormat;
    WORD audioTag;  // 0: none expected
};

// The codecs every playback path must carry, one clip each.
std::vector<ClipCase> CodecClips();
std::string CaseName(const ClipCase& c);
// GoogleTest prints a case by its name.
void PrintTo(const ClipCase& c, std::ostream* os);

class MediaScope {
public:
    MediaScope();
    RegistryScope& registry() { return registry_; }
    // Makes the clip in the scope's directory and returns its path (empty on failure, with
    // the cause added to the test's failures).
    std::string Make(const ClipCase& c);
    std::string Make(const ClipSpec& spec, const std::string& fileName);

private:
    RegistryScope registry_;
};

// Graph interfaces of one playback.
struct Playback {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;

    explicit Playback(ComPtr<IGraphBuilder> g);
    ~Playback();
    // The first filter of the class, or null.
    ComPtr<IBaseFilter> Find(REFCLSID clsid);
    // Waits (bounded) for EC_COMPLETE; false when another event ends the wait or none came.
    bool RunToCompletion(int ms, LONG* code);
};

// Hashes (mmr::media::FrameHash, 16 hex digits) of decoded pictures and sound, in order.
struct Decodes {
    std::vector<std::string> video, audio;
};
// A local decode of the file's video and audio streams, straight from libavformat's packets
// and parameters, with libavcodec's own handling of what the container cuts.
Decodes LocalDecode(const std::string& path);

// UTF-16 of a path.
MmrWString Wide(const std::string& s);

// The number of the filter's output pins and their media types.
std::vector<CMediaType> OutputTypes(IBaseFilter* filter);

}  // namespace mmr::test
