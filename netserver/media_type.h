// AM_MEDIA_TYPE to and from the media-type record of VIDEO_FORMAT and AUDIO_FORMAT.
#pragma once

#include <cstdint>
#include <vector>

#include "netserver/records.h"
#include "platform/dshow/dshow.h"

namespace mmr {

// The record of a media type: its fields and a copy of its format block. false when the
// type announces a format block it does not have (cbFormat > 0 with no pbFormat).
bool MmrMediaTypeRecordFrom(const AM_MEDIA_TYPE& mt, MmrMediaTypeRecord* out);

// The VIDEO_FORMAT / AUDIO_FORMAT payload of a media type (68 + cbFormat bytes); empty when
// MmrMediaTypeRecordFrom refuses the type.
std::vector<uint8_t> MmrEncodeMediaType(const AM_MEDIA_TYPE& mt);

// A media type that views the record: pbFormat points into record.format, pUnk is null.
AM_MEDIA_TYPE MmrMediaTypeView(const MmrMediaTypeRecord& record);

}  // namespace mmr
