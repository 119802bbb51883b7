// Makes the FFmpeg stand-ins part of the host run time, as the platform's own splitters,
// decoders and audio renderer are part of it: the demultiplexer, the decoder and the audio
// renderer become built-in classes with filter-mapper entries (decoder MERIT_NORMAL, audio
// renderer MERIT_PREFERRED), and the demultiplexer is named the source filter of the file
// extensions it reads under HKEY_CLASSES_ROOT\Media Type\Extensions\<ext> "Source Filter".
// Call after RegisterGraphClasses (again is harmless); the extension entries are written to
// the process's registry.
#pragma once

#include "platform/com/hresult.h"

namespace mmr::media {

HRESULT RegisterMediaClasses();

// The extensions the demultiplexer is the source filter of, dot included.
inline constexpr const char* kDemuxExtensions[] = {".wmv",  ".asf", ".avi", ".mpg",
                                                   ".mpeg", ".mp4", ".mkv", ".ts"};

}  // namespace mmr::media
