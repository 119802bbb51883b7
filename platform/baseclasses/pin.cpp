/*
 * Finds a media type that two pins both accept, holds the peer while connected, and lists the
 * types a pin proposes. Connect goes through AgreeMediaType, which tries one complete type or
 * walks the enumerators of both pins in TryMediaTypes; a matching candidate goes to
 * AttemptConnection, which calls the peer's ReceiveConnection. The two ends share BeginConnection
 * and AbandonConnection, so checks, peer reference and rollback follow the same order.
 * CEnumMediaTypes reads the pin's GetMediaType by index and uses a version number to notice a
 * changed list. Connecting and disconnecting happen under the filter's lock, while the peer
 * pointer can be read without it.
 */
#include "platform/baseclasses/pin.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "platform/os/trace.h"

namespace {

// Null comes back both for null text and for a failed allocation, so a caller that must tell them
// apart has to test its input as well. The caller owns the copy and frees it with delete[].
WCHAR* CopyWide(LPCWSTR text) {
    if (text == nullptr)
        return nullptr;
    size_t n = std::char_traits<WCHAR>::length(text);
    auto* copy = new (std::nothrow) WCHAR[n + 1];
    if (copy != nullptr)
        std::memcpy(copy, text, (n + 1) * sizeof(WCHAR));
    return copy;
}

// A failure that only says "not this type" becomes the code that says so.
HRESULT TypeRefusal(HRESULT hr) {
    // BeginConnection passes in anything but S_OK, so a success code here, such as S_FALSE, still
    // means a refusal and has to become a failure. A specific error such as E_OUTOFMEMORY passes
    // through unchanged.
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
}

}  // namespace

HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn) {
    if (ppszReturn == nullptr)
        return E_POINTER;
    *ppszReturn = nullptr;
    if (psz == nullptr)
        return E_POINTER;
    size_t bytes = (std::char_traits<WCHAR>::length(psz) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(copy, psz, bytes);
    *ppszReturn = copy;
    return S_OK;
}

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                   LPCWSTR pName, PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_pName(CopyWide(pName)),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_bRunTimeError(false),
      m_bCanReconnectWhenActive(false),
      m_bTryMyTypesFirst(false),
      m_pFilter(pFilter),
      m_pQSink(nullptr),
      m_TypeVersion(1),
      m_tStart(0),
      m_tStop(MAX_TIME),
      m_dRate(1.0) {
    // A null name is allowed and leaves m_pName null; a null copy of a real name means the
    // allocation failed.
    if (pName != nullptr && m_pName == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
    // Drops the peer reference without calling BreakConnect: the derived part is already destroyed
    // here, so its override could not run.
    if (IPin* peer = LoadConnected()) {
        StoreConnected(nullptr);
        peer->Release();
    }
    delete[] m_pName;
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IPin))
        return GetInterface(static_cast<IPin*>(this), ppv);
    if (IsEqualIID(riid, IID_IQualityControl))
        return GetInterface(static_cast<IQualityControl*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() {
    return m_pFilter->AddRef();
}

STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() {
    return m_pFilter->Release();
}

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr)
        return E_POINTER;
    // Held across the whole negotiation, calls into the other pin included, so the state checked
    // by CanConnectNow still holds when the connection is stored.
    CAutoLock lock(m_pLock);
    if (HRESULT hr = CanConnectNow(); FAILED(hr))
        return hr;
    return AgreeMediaType(pReceivePin, reinterpret_cast<const CMediaType*>(pmt));
}

// A complete type gets a single attempt. With a null or partial type there are up to two passes,
// one over each pin's list, and the first success ends the search.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    if (pmt != nullptr && !pmt->IsPartiallySpecified())
        return AttemptConnection(pReceivePin, pmt);

    HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
    // With m_bTryMyTypesFirst false, i = 0 uses the peer's list and i = 1 our own; with it true
    // the two passes swap. A pin that gives no enumerator just skips its pass.
    for (int i = 0; i < 2; ++i) {
        // First pass: the other pin's types, unless this pin prefers its own.
        bool useOthers = (i == 0) != m_bTryMyTypesFirst;
        IEnumMediaTypes* types = nullptr;
        HRESULT hr = useOthers ? pReceivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
        if (FAILED(hr) || types == nullptr)
            continue;
        hr = TryMediaTypes(pReceivePin, pmt, types);
        types->Release();
        if (SUCCEEDED(hr))
            return S_OK;
        // A specific failure outranks "no type fitted".
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hr != E_FAIL && hr != E_INVALIDARG &&
            hr != VFW_E_TYPE_NOT_ACCEPTED)
            hrFailure = hr;
    }
    return hrFailure;
}

// Returns S_OK with the connection made, or a failure once the list ends. The enumerator stays the
// caller's to release.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    HRESULT hr = pEnum->Reset();
    if (FAILED(hr))
        return hr;
    // Keeps the first specific failure, so later refusals do not hide it. S_OK here means none has
    // been seen.
    HRESULT hrFailure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* candidate = nullptr;
        ULONG fetched = 0;
        hr = pEnum->Next(1, &candidate, &fetched);
        // Anything but one delivered type ends the walk, including an enumerator that reports its
        // pin's list has changed. A candidate delivered along with an error code is still freed.
        if (hr != S_OK || fetched != 1 || candidate == nullptr) {
            if (candidate != nullptr)
                DeleteMediaType(candidate);
            return hrFailure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : hrFailure;
        }
        const auto* type = reinterpret_cast<const CMediaType*>(candidate);
        if (pmt == nullptr || type->MatchesPartial(pmt)) {
            hr = AttemptConnection(pReceivePin, type);
            if (FAILED(hr) && hrFailure == S_OK && hr != E_FAIL && hr != E_INVALIDARG &&
                hr != VFW_E_TYPE_NOT_ACCEPTED)
                hrFailure = hr;
        } else {
            hr = VFW_E_NO_ACCEPTABLE_TYPES;
        }
        // Freed after a success as well: the attempt is over by now, and the pin's own record of
        // the type is m_mt.
        DeleteMediaType(candidate);
        if (hr == S_OK)
            return S_OK;
    }
}

HRESULT CBasePin::CanConnectNow() {
    if (LoadConnected() != nullptr) {
        MmrTrace("pin is already connected: VFW_E_ALREADY_CONNECTED\n");
        return VFW_E_ALREADY_CONNECTED;
    }
    // m_bCanReconnectWhenActive lifts the stopped requirement for connecting; Disconnect makes no
    // such exception.
    if (!IsStopped() && !m_bCanReconnectWhenActive) {
        MmrTrace("filter is not stopped: VFW_E_NOT_STOPPED\n");
        return VFW_E_NOT_STOPPED;
    }
    return S_OK;
}

// *pHeld tells the caller how much there is to undo. False means the failure was already cleaned
// up here; true means the peer is stored and referenced, so any later failure, SetMediaType's
// included, needs AbandonConnection.
HRESULT CBasePin::BeginConnection(IPin* pPin, const CMediaType* pmt, bool* pHeld) {
    *pHeld = false;
    HRESULT hr = CheckConnect(pPin);
    if (FAILED(hr)) {
        // BreakConnect runs even when CheckConnect itself failed, so an override must cope with a
        // check that got only part of the way.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        BreakConnect();
        return TypeRefusal(hr);
    }
    // Connected from here on, so the other side sees us connected while it decides.
    pPin->AddRef();
    // The reference is taken before the pointer is published, so a reader without the lock does
    // not find a peer this pin has yet to reference.
    StoreConnected(pPin);
    *pHeld = true;
    return SetMediaType(pmt);
}

// Needs a stored peer, since the pointer is released without a null test; callers come here only
// after BeginConnection set *pHeld. The pointer is cleared before the release, so it does not
// outlive the reference behind it.
void CBasePin::AbandonConnection() {
    IPin* peer = LoadConnected();
    StoreConnected(nullptr);
    peer->Release();
    BreakConnect();
}

// Runs the connecting side in order: local checks and type, the peer's ReceiveConnection, then our
// CompleteConnect. A failure at any step leaves this pin unconnected, so TryMediaTypes can go on
// to the next type.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    bool held = false;
    HRESULT hr = BeginConnection(pReceivePin, pmt, &held);
    if (!held)
        return hr;
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr))
                return S_OK;
            // The peer already accepted and counts itself connected, so it must be told to let go
            // before this side drops its reference.
            pReceivePin->Disconnect();
        }
    }
    AbandonConnection();
    return hr == S_FALSE ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

// The receiving half of AttemptConnection, run while the connector already shows itself as
// connected. It goes through the same checks with this pin's own lock and state, and takes its own
// reference on the connector.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (HRESULT hr = CanConnectNow(); FAILED(hr))
        return hr;
    bool held = false;
    HRESULT hr = BeginConnection(pConnector, reinterpret_cast<const CMediaType*>(pmt), &held);
    if (!held)
        return hr;
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr))
            return S_OK;
    }
    // Undoes this side alone; the connector sees the failure code and abandons its own half.
    AbandonConnection();
    return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) {
        MmrTrace("filter is not stopped: VFW_E_NOT_STOPPED\n");
        return VFW_E_NOT_STOPPED;
    }
    return DisconnectInternal();
}

// Disconnects without asking whether the filter is stopped, which Disconnect checks first.
// Disconnect already holds the lock when it calls this, so the lock must allow the same thread to
// enter twice. S_FALSE means there was nothing to disconnect.
HRESULT CBasePin::DisconnectInternal() {
    CAutoLock lock(m_pLock);
    if (LoadConnected() == nullptr)
        return S_FALSE;
    // Asked before anything is dropped: if the hook fails, the pin stays connected with its peer
    // and reference intact.
    HRESULT hr = BreakConnect();
    if (FAILED(hr))
        return hr;
    IPin* peer = LoadConnected();
    StoreConnected(nullptr);
    peer->Release();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr)
        return E_POINTER;
    // Read once, so the pointer handed out and the one given a reference are the same even if the
    // connection changes in between.
    IPin* peer = LoadConnected();
    *pPin = peer;
    if (peer == nullptr)
        return VFW_E_NOT_CONNECTED;
    peer->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr)
        return E_POINTER;
    CAutoLock lock(m_pLock);
    if (LoadConnected() == nullptr) {
        // Zeroed so that the caller can free or inspect the structure even though the call failed.
        std::memset(pmt, 0, sizeof(*pmt));
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr)
        return E_POINTER;
    pInfo->pFilter = m_pFilter;
    if (m_pFilter != nullptr)
        m_pFilter->AddRef();
    size_t n = 0;
    if (m_pName != nullptr) {
        // Stops one short of MAX_PIN_NAME to leave room for the terminator, so a longer name is
        // cut. A null name gives an empty string.
        while (m_pName[n] != 0 && n + 1 < MAX_PIN_NAME) {
            pInfo->achName[n] = m_pName[n];
            ++n;
        }
    }
    pInfo->achName[n] = 0;
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr)
        return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    if (Id == nullptr)
        return E_POINTER;
    return AMGetWideString(m_pName != nullptr ? m_pName : MMR_WIDE(""), Id);
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr)
        return E_POINTER;
    // Runs the derived pin's check without taking the lock, and a failure becomes S_FALSE because
    // a refused type is an answer here, not an error.
    HRESULT hr = CheckMediaType(reinterpret_cast<const CMediaType*>(pmt));
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr)
        return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
    return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** /*apPin*/, ULONG* /*nPin*/) {
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream() {
    return S_OK;
}

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

STDMETHODIMP CBasePin::Notify(IBaseFilter* /*pSender*/, Quality /*q*/) {
    return E_NOTIMPL;
}

STDMETHODIMP CBasePin::SetSink(IQualityControl* piqc) {
    CAutoLock lock(m_pLock);
    m_pQSink = piqc;
    return S_OK;
}

HRESULT CBasePin::Active() {
    return S_OK;
}

HRESULT CBasePin::Inactive() {
    m_bRunTimeError = false;
    return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME /*tStart*/) {
    return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    return m_mt.Set(*pmt);
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr))
        return hr;
    if (dir == m_dir) {
        MmrTrace("pins of the same direction: VFW_E_INVALID_DIRECTION\n");
        return VFW_E_INVALID_DIRECTION;
    }
    return S_OK;
}

HRESULT CBasePin::BreakConnect() {
    return S_OK;
}

HRESULT CBasePin::CompleteConnect(IPin* /*pReceivePin*/) {
    return S_OK;
}

// A pin that does not override this proposes no types: the enumerator takes any result but S_OK as
// the end of the list.
HRESULT CBasePin::GetMediaType(int /*iPosition*/, CMediaType* /*pMediaType*/) {
    return E_UNEXPECTED;
}

LONG CBasePin::GetMediaTypeVersion() {
    return m_TypeVersion;
}

// Call this when the proposed types change. Enumerators made earlier then fail with
// VFW_E_ENUM_OUT_OF_SYNC until they are reset.
void CBasePin::IncrementTypeVersion() {
    ++m_TypeVersion;
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : m_Position(0), m_pPin(pPin), m_Version(0) {
    // The pin counts references on its filter, so an open enumerator keeps the filter alive too.
    m_pPin->AddRef();
    if (pEnumMediaTypes == nullptr) {
        m_Version = m_pPin->GetMediaTypeVersion();
    } else {
        // A clone copies the source's version instead of asking the pin, so it goes out of date
        // together with the list its position refers to.
        m_Position = pEnumMediaTypes->m_Position;
        m_Version = pEnumMediaTypes->m_Version;
    }
}

CEnumMediaTypes::~CEnumMediaTypes() {
    m_pPin->Release();
}

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IEnumMediaTypes) || IsEqualIID(riid, IID_IUnknown)) {
        *ppv = static_cast<IEnumMediaTypes*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() {
    return static_cast<ULONG>(++m_cRef);
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    LONG left = --m_cRef;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

BOOL CEnumMediaTypes::AreWeOutOfSync() {
    return m_pPin->GetMediaTypeVersion() != m_Version;
}

// Delivers as many types as it can and reports a short count with S_FALSE: asked for 5 when the
// pin has 3, it fills 3, sets *pcFetched to 3 and moves to position 3. Without pcFetched at most
// one type may be requested, since the return code alone must then tell how many came.
STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes,
                                   ULONG* pcFetched) {
    if (ppMediaTypes == nullptr)
        return E_POINTER;
    if (pcFetched != nullptr)
        *pcFetched = 0;
    else if (cMediaTypes > 1)
        return E_INVALIDARG;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG fetched = 0;
    while (fetched < cMediaTypes) {
        CMediaType type;
        HRESULT hr = m_pPin->GetMediaType(m_Position, &type);
        if (hr != S_OK)
            break;  // VFW_S_NO_MORE_ITEMS, or a failure that ends the list as well
        ++m_Position;
        auto* out = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
        if (out == nullptr)
            break;
        // Hand over the format block instead of copying it.
        *out = type;
        // The block now belongs to out. Clearing these fields keeps type's destructor from freeing
        // what the caller was just given.
        type.pbFormat = nullptr;
        type.cbFormat = 0;
        type.pUnk = nullptr;
        ppMediaTypes[fetched++] = out;
    }
    if (pcFetched != nullptr)
        *pcFetched = fetched;
    return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
    if (cMediaTypes == 0)
        return S_OK;
    if (AreWeOutOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // Guards the addition below against overflowing int; the position stays where it was.
    if (cMediaTypes > static_cast<ULONG>(INT32_MAX - m_Position))
        return S_FALSE;  // far past any list
    m_Position += static_cast<int>(cMediaTypes);
    // Is there still a type at the new position?
    CMediaType type;
    // Asks for the last type passed over: from position 2, Skip(3) moves to 5 and asks for index
    // 4, so with five types the result is S_OK although none is left. On S_FALSE the position has
    // still moved.
    return m_pPin->GetMediaType(m_Position - 1, &type) == S_OK ? S_OK : S_FALSE;
}

// Taking the pin's current version is what makes an out-of-date enumerator usable again.
STDMETHODIMP CEnumMediaTypes::Reset() {
    m_Position = 0;
    m_Version = m_pPin->GetMediaTypeVersion();
    return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr)
        return E_POINTER;
    if (AreWeOutOfSync()) {
        *ppEnum = nullptr;
        return VFW_E_ENUM_OUT_OF_SYNC;
    }
    *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
    return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}
