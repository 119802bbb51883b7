/*
 * Serves a local file as a push source: Load turns the given name into a path, opens it, settles
 * the media type and only then creates the output pin. The pin's worker thread reads the
 * descriptor piece by piece at an offset of its own and ends the stream when a read returns no
 * bytes. The filter owns the descriptor and the pin reads it without the filter lock, so it must
 * be set before the pin exists and closed after the pin is gone.
 */
#include "platform/host/graph/url_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/com/guid_text.h"
#include "platform/host/graph/buffer_request.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// Used both for the buffer request and as the cap on one read, so a larger buffer is still filled
// with at most 65536 bytes.
constexpr LONG kChunk = 64 * 1024;
const HRESULT kNotSupported = HRESULT_FROM_WIN32(50);  // ERROR_NOT_SUPPORTED

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= s.size() ||
            std::tolower(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    }
    return true;
}

HRESULT FromErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return HRESULT_FROM_WIN32(2);  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
            return E_ACCESSDENIED;
        default:
            return E_FAIL;
    }
}

}  // namespace

HRESULT LocalPathOf(const std::string& url, std::string* path) {
    if (!StartsWithNoCase(url, "file:")) {
        if (!UrlProtocol(url).empty())
            return kNotSupported;
        *path = url;
        return path->empty() ? E_INVALIDARG : S_OK;
    }
    // Without "//" there is no host to check: "file:/p" goes straight to the unescaping as "/p".
    std::string rest = url.substr(5);
    if (rest.rfind("//", 0) == 0) {
        rest = rest.substr(2);
        // For "localhost/p" the slash is at 9, the host is "localhost" and the rest "/p". With no
        // slash the whole text is the host and the rest becomes empty, which the check after the
        // loop refuses.
        size_t slash = rest.find('/');
        std::string host = rest.substr(0, slash);
        for (char& c : host)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty() && host != "localhost")
            return E_INVALIDARG;  // a file on another machine
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        // A digit past the end counts as -1, so a cut-off "%4" fails like a bad digit. "%2F" gives
        // 2 * 16 + 15 = 47, a slash. "%00" is refused because a NUL would end the path early in
        // open().
        int hi = i + 1 < rest.size() ? MmrHexDigitValue(rest[i + 1]) : -1;
        int lo = i + 2 < rest.size() ? MmrHexDigitValue(rest[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return E_INVALIDARG;
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, and the loop's own step passes the percent sign. Decoded
        // characters are not looked at again: "%2541" gives "%41", not "A".
        i += 2;
    }
    if (out.empty())
        return E_INVALIDARG;
    *path = out;
    return S_OK;
}

// Pushes the file in chunks from its start; the filter's descriptor is read with pread, so
// no position is shared.
class CUrlReaderStream : public CSourceStream {
public:
    CUrlReaderStream(HRESULT* phr, CUrlReader* filter)
        : CSourceStream(NAME("URL reader stream"), phr, filter, u"Output"), m_reader(filter) {}

protected:
    HRESULT GetMediaType(CMediaType* pmt) override {
        CheckPointer(pmt, E_POINTER);
        *pmt = m_reader->m_mt;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        // Any buffer will do: the file goes out in pieces of what the buffers hold.
        return RequestBuffers(pAlloc, pRequest, 4, kChunk, 1);
    }
    // Runs on the worker thread whenever it begins to deliver, so running again after a stop sends
    // the file from byte 0.
    HRESULT OnThreadStartPlay() override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_offset = 0;
        m_first = true;
        return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* pSample) override {
        CheckPointer(pSample, E_POINTER);
        BYTE* data = nullptr;
        HRESULT hr = pSample->GetPointer(&data);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> hold(m_mutex);
        const LONG room = std::min<LONG>(pSample->GetSize(), kChunk);
        ssize_t n = 0;
        // A read interrupted by a signal has moved nothing and is simply repeated at the same
        // offset.
        do {
            n = pread(m_reader->m_fd, data, static_cast<size_t>(room), m_offset);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            MmrTrace("URL reader: read failed at %lld: errno %d\n",
                     static_cast<long long>(m_offset), errno);
            return E_FAIL;
        }
        if (n == 0)
            return S_FALSE;  // end of the file
        pSample->SetActualDataLength(static_cast<LONG>(n));
        // Media times are byte positions with an exclusive stop. With full-size buffers a
        // 100000-byte file gives 0 to 65536, then 65536 to 100000, and the third read finds the
        // end.
        LONGLONG start = m_offset, stop = m_offset + n;
        pSample->SetMediaTime(&start, &stop);
        pSample->SetSyncPoint(m_first ? TRUE : FALSE);
        pSample->SetDiscontinuity(m_first ? TRUE : FALSE);
        m_first = false;
        m_offset += n;
        return S_OK;
    }

private:
    CUrlReader* const m_reader;
    std::mutex m_mutex;    // the worker's read position
    int64_t m_offset = 0;  // guarded by m_mutex
    bool m_first = true;   // guarded by m_mutex
};

CUrlReader::CUrlReader(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(NAME("URL reader"), pUnk, CLSID_URLReader, phr) {}

CUrlReader::~CUrlReader() {
    // The pin goes before the descriptor it reads.
    while (m_iPins > 0)
        delete m_paStreams[m_iPins - 1];
    if (m_fd >= 0)
        close(m_fd);
}

STDMETHODIMP CUrlReader::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFileSourceFilter)
        return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CUrlReader::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    CAutoLock hold(&m_cStateLock);
    if (m_fd >= 0 || m_iPins > 0)
        return E_UNEXPECTED;
    if (pmt != nullptr && pmt->majortype != MEDIATYPE_Stream)
        return VFW_E_TYPE_NOT_ACCEPTED;
    std::string url, path;
    if (!MmrWideToUtf8(MmrWStringView(pszFileName), &url))
        return E_INVALIDARG;
    HRESULT hr = LocalPathOf(url, &path);
    if (FAILED(hr)) {
        MmrTrace("URL reader: cannot read \"%s\": 0x%08X\n", url.c_str(),
                 static_cast<unsigned>(hr));
        return hr;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FromErrno(errno);
    struct stat st {};
    // Checks the descriptor already open, not the path again, so the file tested is the file read.
    // Until m_fd takes it over, a failing exit has to close fd itself.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        MmrTrace("URL reader: \"%s\" is not a regular file: E_INVALIDARG\n", path.c_str());
        return E_INVALIDARG;
    }
    if (pmt != nullptr) {
        m_mt = *pmt;
    } else {
        // Lower-cased so that "CLIP.MPG" is recognised as well.
        std::string ext = UrlExtension(path);
        for (char& c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m_mt.InitMediaType();
        m_mt.SetType(&MEDIATYPE_Stream);
        m_mt.SetSubtype(ext == ".mpg" || ext == ".mpeg" ? &MEDIASUBTYPE_MPEG1System : &GUID_NULL);
        m_mt.SetFormatType(&FORMAT_None);
    }
    // From here the destructor closes the descriptor, so the failures below do not.
    m_fd = fd;
    m_size = st.st_size;
    m_url = pszFileName;
    hr = S_OK;
    // The base constructor adds the pin to the filter, so the pointer need not be kept.
    auto* stream = new (std::nothrow) CUrlReaderStream(&hr, this);
    if (stream == nullptr)
        return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete stream;
        return hr;
    }
    return S_OK;
}

STDMETHODIMP CUrlReader::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    CAutoLock hold(&m_cStateLock);
    *ppszFileName = nullptr;
    if (m_fd < 0)
        return E_FAIL;  // nothing loaded
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc((m_url.size() + 1) * sizeof(WCHAR)));
    if (*ppszFileName == nullptr)
        return E_OUTOFMEMORY;
    std::copy(m_url.begin(), m_url.end(), *ppszFileName);
    (*ppszFileName)[m_url.size()] = 0;
    if (pmt != nullptr)
        return CopyMediaType(pmt, &m_mt);
    return S_OK;
}

HRESULT CreateUrlReader(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    auto* filter = new (std::nothrow) CUrlReader(outer, &hr);
    return QueryNewObject(filter, hr, riid, ppv);
}

}  // namespace mmr::host
