/*
 * Runs a source filter whose connected output pins push samples from worker threads of their own.
 * CSource keeps the pins in an array that they join in their constructor and leave in their
 * destructor. Active commits the allocator, starts the thread and sends Init, then Pause;
 * ThreadProc answers and enters DoBufferProcessingLoop, which fills and delivers until a stop, the
 * end of the stream or an error. Inactive reverses this with decommit, Stop, Exit and Close. A
 * caller waits for the reply to its command, so the worker has to answer each request it takes.
 */
#include "platform/baseclasses/source.h"

#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "platform/baseclasses/pin.h"
#include "platform/os/trace.h"

// --- CSource ------------------------------------------------------------------------------

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* /*phr*/)
    : CSource(pName, lpunk, clsid) {}

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid), m_iPins(0), m_paStreams(nullptr) {}

// Deletes from the end, so RemovePin has nothing to shift. The loop ends because RemovePin lowers
// m_iPins each time.
CSource::~CSource() {
    // Each stream's destructor takes itself off the array.
    while (m_iPins > 0)
        delete m_paStreams[m_iPins - 1];
    delete[] m_paStreams;
    m_paStreams = nullptr;
}

int CSource::GetPinCount() {
    CAutoLock lock(&m_cStateLock);
    return m_iPins;
}

// The pin comes back without an added reference; a caller that keeps it has to add one, as FindPin
// does.
CBasePin* CSource::GetPin(int n) {
    CAutoLock lock(&m_cStateLock);
    if (n < 0 || n >= m_iPins)
        return nullptr;
    return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream* pStream) {
    CAutoLock lock(&m_cStateLock);
    // The new array is allocated before any member changes, so running out of memory leaves the
    // pin list as it was.
    auto* streams = new (std::nothrow) CSourceStream*[static_cast<size_t>(m_iPins) + 1];
    if (streams == nullptr)
        return E_OUTOFMEMORY;
    // A filter may have set up the array itself (as the platform's samples do): its first
    // m_iPins entries are carried over and the old block is freed.
    if (m_paStreams != nullptr) {
        for (int i = 0; i < m_iPins; ++i)
            streams[i] = m_paStreams[i];
        delete[] m_paStreams;
    }
    m_paStreams = streams;
    m_paStreams[m_iPins] = pStream;
    ++m_iPins;
    // A new version tells existing pin enumerators that their view is out of date.
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) {
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i] != pStream)
            continue;
        // Later pins move down one place to keep the array dense. Their ids follow their position,
        // so after the first of three pins goes, the pin with id "3" answers "2".
        for (int j = i + 1; j < m_iPins; ++j)
            m_paStreams[j - 1] = m_paStreams[j];
        --m_iPins;
        if (m_iPins == 0) {
            delete[] m_paStreams;
            m_paStreams = nullptr;
        }
        IncrementPinVersion();
        return S_OK;
    }
    return S_FALSE;
}

STDMETHODIMP CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (ppPin == nullptr)
        return E_POINTER;
    *ppPin = nullptr;
    if (Id == nullptr)
        return E_POINTER;
    // The id is a decimal position from 1; anything else names no pin.
    int number = 0;
    size_t i = 0;
    for (; Id[i] != 0; ++i) {
        // The bound is tested before the multiplication, so number reaches at most 100000 * 10 + 9
        // = 1000009 and cannot overflow an int.
        if (Id[i] < u'0' || Id[i] > u'9' || number > 100000)
            return VFW_E_NOT_FOUND;
        number = number * 10 + (Id[i] - u'0');
    }
    if (i == 0)
        return VFW_E_NOT_FOUND;
    // Held across the lookup and the AddRef so that the pin cannot leave the array in between.
    // GetPin takes the same lock again, which works because the lock is recursive. Id "0" asks for
    // index -1 and is not found.
    CAutoLock lock(&m_cStateLock);
    CBasePin* pin = GetPin(number - 1);
    if (pin == nullptr)
        return VFW_E_NOT_FOUND;
    pin->AddRef();
    *ppPin = pin;
    return S_OK;
}

int CSource::FindPinNumber(IPin* iPin) {
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i) {
        if (static_cast<IPin*>(m_paStreams[i]) == iPin)
            return i;
    }
    return -1;
}

// --- CSourceStream ------------------------------------------------------------------------

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* ps, LPCWSTR pName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, ps, ps->pStateLock(), phr, pName), m_pFilter(ps) {
    HRESULT hr = m_pFilter->AddPin(this);
    // Written only on failure, so an error already stored by the base constructors survives a
    // successful AddPin.
    if (phr != nullptr && FAILED(hr))
        *phr = hr;
}

CSourceStream::~CSourceStream() {
    m_pFilter->RemovePin(this);
}

STDMETHODIMP CSourceStream::QueryId(LPWSTR* Id) {
    if (Id == nullptr)
        return E_POINTER;
    // The inverse of FindPin: index 0 becomes "1". A pin that is not in the array gives -1 + 1 = 0
    // and so E_FAIL.
    int number = m_pFilter->FindPinNumber(this) + 1;
    if (number < 1)
        return E_FAIL;
    std::u16string text;
    for (char c : std::to_string(number))
        text.push_back(static_cast<char16_t>(c));
    return AMGetWideString(reinterpret_cast<LPCWSTR>(text.c_str()), Id);
}

HRESULT CSourceStream::Active() {
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive())
        return S_FALSE;
    if (!IsConnected())
        return S_OK;
    // The base class commits the allocator, which has to happen before the worker asks for its
    // first buffer.
    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr))
        return hr;
    if (!Create()) {
        MmrTrace("source stream thread did not start: E_FAIL\n");
        return E_FAIL;
    }
    // Waits for ThreadProc's first reply, so hr carries the result of OnThreadCreate.
    hr = Init();
    if (FAILED(hr))
        return hr;
    return Pause();
}

HRESULT CSourceStream::Inactive() {
    // The state lock stays held while Stop and Exit wait for the worker, so code on the worker
    // thread, FillBuffer included, must not block on that lock.
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return S_OK;
    // Decommit first: a worker blocked in GetBuffer returns and sees the request.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (FAILED(hr))
        return hr;
    if (ThreadExists()) {
        // Works also when the loop has already ended by itself: the worker is then waiting in
        // ThreadProc, which answers Stop there.
        hr = Stop();
        if (FAILED(hr))
            return hr;
        hr = Exit();
        if (FAILED(hr))
            return hr;
        Close();
    }
    return S_OK;
}

// Only looks at a pending request. It stays pending until Reply, which lets the loop leave a Stop
// for ThreadProc to fetch again and answer.
BOOL CSourceStream::CheckRequest(Command* pCom) {
    DWORD param = 0;
    if (!CAMThread::CheckRequest(&param))
        return FALSE;
    if (pCom != nullptr)
        *pCom = static_cast<Command>(param);
    return TRUE;
}

DWORD CSourceStream::ThreadProc() {
    Command com;
    do {
        com = GetRequest();
        if (com != CMD_INIT)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        // Cleanup runs before the reply, and also after a failed OnThreadCreate, so
        // OnThreadDestroy has to cope with partial setup.
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(static_cast<DWORD>(S_OK));

    do {
        com = GetRequest();
        switch (com) {
            case CMD_EXIT:
            case CMD_STOP:
                Reply(static_cast<DWORD>(S_OK));
                break;
            case CMD_RUN:
            case CMD_PAUSE:
                // The reply precedes the loop; otherwise the caller of Run or Pause would wait
                // until streaming ended.
                Reply(static_cast<DWORD>(S_OK));
                DoBufferProcessingLoop();
                break;
            default:
                Reply(static_cast<DWORD>(E_NOTIMPL));
                break;
        }
    } while (com != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

// Returns S_FALSE when stopped by request, S_OK when the stream ended or downstream refused a
// sample, and FillBuffer's code on any other result.
HRESULT CSourceStream::DoBufferProcessingLoop() {
    OnThreadStartPlay();
    Command com;
    do {
        while (!CheckRequest(&com)) {
            IMediaSample* sample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr) || sample == nullptr) {
                // Decommitted or starved: wait a moment and look for a request again.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            hr = FillBuffer(sample);
            if (hr == S_OK) {
                hr = Deliver(sample);
                // Drops the reference taken by GetDeliveryBuffer; a downstream filter that keeps
                // the sample holds its own.
                sample->Release();
                if (hr != S_OK)
                    return S_OK;  // downstream wants no more
            } else if (hr == S_FALSE) {
                sample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                sample->Release();
                // End of stream goes out before the abort event, so downstream is not left waiting
                // for more samples.
                DeliverEndOfStream();
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
        // A request: Run and Pause change nothing for the loop; Stop ends it, and
        // ThreadProc answers it.
        if (com == CMD_RUN || com == CMD_PAUSE)
            Reply(static_cast<DWORD>(S_OK));
        else if (com != CMD_STOP)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_STOP);
    return S_FALSE;
}

// Accepts just the one type the single-argument GetMediaType gives. A stream offering several has
// to override this and the indexed GetMediaType together.
HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    if (FAILED(GetMediaType(&mt)))
        return E_FAIL;
    return mt == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
    CAutoLock lock(m_pFilter->pStateLock());
    if (iPosition < 0)
        return E_INVALIDARG;
    // VFW_S_NO_MORE_ITEMS is a success code, so a caller listing types has to compare with S_OK
    // rather than use SUCCEEDED.
    if (iPosition > 0)
        return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}
