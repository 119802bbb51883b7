// CSource: a filter whose pins are CSourceStream output pins, each pushing samples from a
// worker thread of its own. The stream supplies FillBuffer and its media type; the base runs
// the thread through Init/Pause/Run/Stop/Exit requests as the filter changes state.
#pragma once

#include "platform/baseclasses/filter.h"
#include "platform/baseclasses/outputpin.h"
#include "platform/baseclasses/sync.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
    CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
    // Deletes the streams (each removes itself from the pins).
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // Pins are found by their id, the position counted from 1 ("1", "2", ...).
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

    CCritSec* pStateLock() { return &m_cStateLock; }

    // Called by the streams' constructors and destructors.
    HRESULT AddPin(CSourceStream* pStream);
    HRESULT RemovePin(CSourceStream* pStream);
    // Index of a pin, or -1.
    int FindPinNumber(IPin* iPin);

protected:
    int m_iPins;                  // guarded by m_cStateLock
    CSourceStream** m_paStreams;  // guarded by m_cStateLock; the array is owned, not the streams'
                                  // lifetime (the filter deletes them at its end)
    CCritSec m_cStateLock;        // the filter lock, also the streams' pin lock
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;

protected:
    CSource* m_pFilter;

    // Must be supplied: fill the sample. S_OK delivers it, S_FALSE ends the stream (end of
    // stream downstream), a failure ends it with EC_ERRORABORT.
    virtual HRESULT FillBuffer(IMediaSample* pSamp) = 0;

    // Worker hooks: when the thread starts (from Stopped to Paused), when it ends, and each
    // time the processing loop starts.
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

public:
    // Starts the worker (Init, then Pause) when the filter leaves Stopped; S_FALSE when the
    // filter is already active, S_OK for an unconnected pin.
    HRESULT Active() override;
    // Decommits the allocator (releasing the worker from GetBuffer), then Stop and Exit,
    // and waits for the thread to end.
    HRESULT Inactive() override;

    BOOL ThreadExists() { return CAMThread::ThreadExists(); }
    BOOL Create() { return CAMThread::Create(); }
    void Close() { CAMThread::Close(); }

    enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
    using CBasePin::Run;  // IPin's Run(tStart), hidden by the command above

    // The pin's position in the filter, from 1.
    STDMETHODIMP QueryId(LPWSTR* Id) override;

protected:
    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command* pCom);

    // Takes Init, then serves requests until Exit; Pause and Run enter the processing loop.
    DWORD ThreadProc() override;
    // Gets, fills and delivers samples until a request comes: Pause and Run are answered
    // and the loop goes on, Stop ends it (S_FALSE).
    virtual HRESULT DoBufferProcessingLoop();

    // The stream's one media type by default: position 0 is GetMediaType(pmt).
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    virtual HRESULT GetMediaType(CMediaType* pMediaType) {
        (void)pMediaType;
        return E_UNEXPECTED;
    }
};
