// The host's URL reader stand-in (CLSID_URLReader): IFileSourceFilter for local paths and
// file:// URLs, and one output pin "Output" of MEDIATYPE_Stream that pushes the file's bytes
// in order (64 KiB samples, media times in bytes) and ends its stream at the end of the file.
// Other protocols are refused by Load: the host has no network reader.
#pragma once

#include <string>

#include "platform/baseclasses/streams.h"
#include "platform/com/wstring.h"

namespace mmr::host {

// The local path a file name or file:// URL names: "file:///p" and "file://localhost/p" give
// "/p" (percent escapes decoded); a plain path is itself. E_INVALIDARG for another host,
// a broken escape or an escaped NUL; HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) for another
// protocol.
HRESULT LocalPathOf(const std::string& url, std::string* path);

class CUrlReaderStream;

class CUrlReader : public CSource, public IFileSourceFilter {
    friend class CUrlReaderStream;

public:
    CUrlReader(LPUNKNOWN pUnk, HRESULT* phr);
    ~CUrlReader() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Opens the file (it must be a regular file) and creates the output pin; a second Load
    // is refused with E_UNEXPECTED. The media type, when given, must be MEDIATYPE_Stream and
    // becomes the pin's; otherwise the pin offers MEDIATYPE_Stream with subtype
    // MEDIASUBTYPE_MPEG1System for .mpg/.mpeg and MEDIASUBTYPE_NULL for anything else.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

private:
    MmrWString m_url;    // guarded by m_cStateLock
    int m_fd = -1;       // guarded by m_cStateLock until the pin exists; then read-only
    int64_t m_size = 0;  // likewise
    CMediaType m_mt;     // likewise
};

// Creation function for the host COM run time.
HRESULT CreateUrlReader(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace mmr::host
