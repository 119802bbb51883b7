// The wire records' decoders against their encoders: each decoder accepts exactly the
// layout it states, and what it accepts encodes back to the same bytes (or, where the
// encoder zeroes padding, to bytes that decode to the same fields). The record readers'
// crash-only target is netserver/; this one catches a decoder that misreads a field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "netserver/media_type.h"
#include "netserver/records.h"

using namespace mmr;

namespace {

// Aborting is how a broken check reaches libFuzzer, which counts the abort as a crash and keeps
// the input; the message tells the checks apart.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "record round trip: %s\n", what);
    std::abort();
}

// The empty test keeps memcmp from being handed a null pointer, which an empty span may hold. An
// empty input gets here through the URL check at the end of Payloads.
bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void MediaType(std::span<const uint8_t> in) {
    MmrMediaTypeRecord r;
    const bool ok = MmrMediaTypeRecord::Decode(in, &r);
    // The size test must stay first: it guards the reads at 60 and 64 and keeps the unsigned
    // subtraction from wrapping. The word at 64 must count exactly the bytes after the fixed part,
    // so ten trailing bytes need a 10 there.
    const bool layout = in.size() >= kMmrMediaTypeRecordSize && MmrGetLe32(in.data() + 60) == 0 &&
                        in.size() - kMmrMediaTypeRecordSize == MmrGetLe32(in.data() + 64);
    if (ok != layout)
        Fail(ok ? "media-type record accepted against its layout"
                : "media-type record of the right layout refused");
    if (!ok)
        return;
    // Compares the whole input, trailing bytes included, so a field dropped or moved by either
    // direction shows up.
    if (!Same(r.Encode(), in))
        Fail("media-type record does not encode back to its bytes");
    // The filters' path: the record viewed as an AM_MEDIA_TYPE, encoded from there.
    const AM_MEDIA_TYPE view = MmrMediaTypeView(r);
    if (!Same(MmrEncodeMediaType(view), in))
        Fail("media type viewed from a record does not encode back to its bytes");
}

// These decoders take a bare pointer and cannot refuse, so the size tests here are their only
// bound. Just the leading header is compared; bytes after it are ignored.
void Headers(std::span<const uint8_t> in) {
    if (in.size() >= kMmrAvHeaderSize) {
        uint8_t out[kMmrAvHeaderSize];
        MmrAvHeader::Decode(in.data()).Encode(out);
        if (!Same(out, in.first(kMmrAvHeaderSize)))
            Fail("AV header does not encode back to its bytes");
    }
    if (in.size() >= kMmrResultHeaderSize) {
        uint8_t out[kMmrResultHeaderSize];
        MmrEncodeResultHeader(MmrDecodeResultHeader(in.data()), out);
        if (!Same(out, in.first(kMmrResultHeaderSize)))
            Fail("result header does not encode back to its bytes");
    }
}

void Payloads(std::span<const uint8_t> in) {
    MmrConnectSocketPayload c;
    const bool c_ok = MmrConnectSocketPayload::Decode(in, &c);
    // The exact size comes first so that memchr stays inside the input. A host field with no zero
    // byte in it must be refused.
    const bool c_layout = in.size() == kMmrConnectSocketSize &&
                          std::memchr(in.data(), 0, kMmrHostAddressSize) != nullptr;
    if (c_ok != c_layout)
        Fail(c_ok ? "CONNECT_SOCKET accepted against its layout"
                  : "CONNECT_SOCKET of the right layout refused");
    // Fields are compared, not bytes, because whatever follows the host's terminator need not
    // survive. Reading the input as a C string is bounded here, since the layout check found a
    // zero within the host field.
    if (c_ok) {
        uint8_t out[kMmrConnectSocketSize];
        MmrConnectSocketPayload again;
        if (!c.Encode(out) || !MmrConnectSocketPayload::Decode(out, &again) ||
            again.hostAddress != c.hostAddress || again.port != c.port ||
            c.hostAddress != reinterpret_cast<const char*>(in.data()))
            Fail("CONNECT_SOCKET does not survive encode and decode");
    }

    MmrProxyVersion v;
    const bool v_ok = MmrProxyVersion::Decode(in, &v);
    if (v_ok != (in.size() == kMmrProxyVersionSize))
        Fail("INITIALIZE_PROXY version accepted or refused against its size");
    if (v_ok) {
        uint8_t out[kMmrProxyVersionSize];
        v.Encode(out);
        if (!Same(out, in))
            Fail("INITIALIZE_PROXY version does not encode back to its bytes");
    }

    MmrSetPositions s;
    const bool s_ok = MmrSetPositions::Decode(in, &s);
    if (s_ok != (in.size() == kMmrSetPositionsSize))
        Fail("SET_POSITIONS accepted or refused against its size");
    if (s_ok) {
        uint8_t out[kMmrSetPositionsSize];
        s.Encode(out);
        MmrSetPositions again;
        if (!MmrSetPositions::Decode(out, &again) || again.current != s.current ||
            again.currentFlags != s.currentFlags || again.stop != s.stop ||
            again.stopFlags != s.stopFlags)
            Fail("SET_POSITIONS does not survive encode and decode");
    }

    MmrOpenUrlReply u;
    const bool u_ok = MmrOpenUrlReply::Decode(in, &u);
    // One byte is enough to be accepted; only an empty reply is refused.
    if (u_ok != !in.empty())
        Fail("OPEN_URL reply accepted or refused against its size");
    // Longer replies are accepted too, but skip the field checks; the bound also keeps the memcpy
    // within padded.
    if (u_ok && in.size() <= kMmrOpenUrlReplySize) {
        // The fields the reply has are read where they lie; a short reply reads zeros.
        uint8_t padded[kMmrOpenUrlReplySize] = {};
        // With a 10-byte reply, videoWidth takes its low two bytes from the input and its high two
        // as zero, and the later fields are all zero.
        std::memcpy(padded, in.data(), in.size());
        if (u.videoWidth != MmrGetLeI32(padded + 8) || u.videoHeight != MmrGetLeI32(padded + 12) ||
            u.seekingCapabilities != MmrGetLe32(padded + 24) ||
            u.duration != MmrGetLeI64(padded + 32))
            Fail("OPEN_URL reply fields misread");
        uint8_t out[kMmrOpenUrlReplySize];
        u.Encode(out);
        MmrOpenUrlReply again;
        if (!MmrOpenUrlReply::Decode(out, &again) || again.videoWidth != u.videoWidth ||
            again.videoHeight != u.videoHeight ||
            again.seekingCapabilities != u.seekingCapabilities || again.duration != u.duration)
            Fail("OPEN_URL reply does not survive encode and decode");
    }

    std::u16string url;
    // Two bytes make one UTF-16 unit, so 5 bytes must be refused while 4, or none, must decode and
    // encode back unchanged.
    const bool url_ok = MmrDecodeUrl(in, &url);
    if (url_ok != (in.size() % 2 == 0))
        Fail("OPEN_URL payload accepted or refused against its length");
    if (url_ok && !Same(MmrEncodeUrl(url), in))
        Fail("OPEN_URL payload does not encode back to its bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of its own, so that a read past the input is an ASan report.
    const std::vector<uint8_t> copy(data, data + size);
    // The span only borrows from copy, which has to outlive the three calls.
    const std::span<const uint8_t> in(copy);
    MediaType(in);
    Headers(in);
    Payloads(in);
    return 0;
}
