/*
 * Copies an AM_MEDIA_TYPE into an owning record for encoding, and lends a record back out as an
 * AM_MEDIA_TYPE without copying its format block.
 */
#include "netserver/media_type.h"

namespace mmr {

bool MmrMediaTypeRecordFrom(const AM_MEDIA_TYPE& mt, MmrMediaTypeRecord* out) {
    if (mt.cbFormat > 0 && mt.pbFormat == nullptr)
        return false;
    // Filled locally, so a refused type leaves *out untouched. The source's pUnk is not carried
    // over.
    MmrMediaTypeRecord r;
    r.majortype = mt.majortype;
    r.subtype = mt.subtype;
    r.bFixedSizeSamples = mt.bFixedSizeSamples;
    r.bTemporalCompression = mt.bTemporalCompression;
    r.lSampleSize = mt.lSampleSize;
    r.formattype = mt.formattype;
    if (mt.cbFormat > 0)
        r.format.assign(mt.pbFormat, mt.pbFormat + mt.cbFormat);
    *out = std::move(r);
    return true;
}

std::vector<uint8_t> MmrEncodeMediaType(const AM_MEDIA_TYPE& mt) {
    MmrMediaTypeRecord r;
    // Empty is unambiguous as a refusal, since even a type without a format block encodes to 68
    // bytes.
    if (!MmrMediaTypeRecordFrom(mt, &r))
        return {};
    return r.Encode();
}

AM_MEDIA_TYPE MmrMediaTypeView(const MmrMediaTypeRecord& record) {
    AM_MEDIA_TYPE mt{};
    mt.majortype = record.majortype;
    mt.subtype = record.subtype;
    mt.bFixedSizeSamples = record.bFixedSizeSamples;
    mt.bTemporalCompression = record.bTemporalCompression;
    mt.lSampleSize = record.lSampleSize;
    mt.formattype = record.formattype;
    mt.pUnk = nullptr;
    mt.cbFormat = static_cast<ULONG>(record.format.size());
    // Borrowed memory: the record must outlive the view with its format unchanged, and the view
    // must not go to FreeMediaType. The const_cast only satisfies the field's type.
    mt.pbFormat = record.format.empty() ? nullptr : const_cast<BYTE*>(record.format.data());
    return mt;
}

}  // namespace mmr
