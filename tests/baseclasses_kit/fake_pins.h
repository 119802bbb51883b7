// Pins for the seeking tests: an input pin whose only real answer is ConnectedTo, and an
// upstream output pin whose IMediaSeeking and IMediaPosition are mocks.
#pragma once

#include <gmock/gmock.h>

#include <atomic>

#include "platform/dshow/dshow.h"

namespace kit_test {

// Every IPin method but ConnectedTo answers E_NOTIMPL: the pass-through must not use them.
class StubPin : public IPin {
public:
    STDMETHODIMP Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect() override { return E_NOTIMPL; }
    // The one usable answer is that of an unconnected pin: a null pointer together with the error.
    // FakeInputPin falls back on it while it has no peer.
    STDMETHODIMP ConnectedTo(IPin** pPin) override {
        *pPin = nullptr;
        return VFW_E_NOT_CONNECTED;
    }
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryDirection(PIN_DIRECTION*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryId(LPWSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes**) override { return E_NOTIMPL; }
    STDMETHODIMP QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EndOfStream() override { return E_NOTIMPL; }
    STDMETHODIMP BeginFlush() override { return E_NOTIMPL; }
    STDMETHODIMP EndFlush() override { return E_NOTIMPL; }
    STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }
};

// The upstream output pin. It offers IMediaSeeking and IMediaPosition unless told not to,
// and counts its references so a test can see that every one taken is given back.
class MockUpstreamPin : public StubPin, public IMediaSeeking, public IMediaPosition {
public:
    // These flags are read at each QueryInterface call, so a test has to clear one before the code
    // under test asks for that interface.
    bool offerSeeking = true;
    bool offerPosition = true;
    // Release counts down without deleting, so the test owns the object and can check that the
    // count is back at 1. It is atomic so that counting stays correct across threads.
    std::atomic<LONG> refs{1};  // the test's own

    virtual ~MockUpstreamPin() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // Each of the bases carries its own IUnknown, so IUnknown is answered through IPin every
        // time; COM requires one fixed pointer as an object's identity. The casts matter because
        // ppv is untyped and each interface sits at a different address within the object.
        if (riid == IID_IUnknown || riid == IID_IPin)
            *ppv = static_cast<IPin*>(this);
        else if (riid == IID_IMediaSeeking && offerSeeking)
            *ppv = static_cast<IMediaSeeking*>(this);
        else if (riid == IID_IMediaPosition && offerPosition)
            *ppv = static_cast<IMediaPosition*>(this);
        else
            return E_NOINTERFACE;
        // Reached only when an interface was handed out. A refusal returns earlier with a null
        // pointer and leaves the count as it was.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

    // A call without a configured action returns gmock's default of 0, which is S_OK, and leaves
    // the out parameters untouched. A test that reads a result has to set an action that writes
    // it.
    MOCK_METHOD(HRESULT, GetCapabilities, (DWORD*), (override));
    MOCK_METHOD(HRESULT, CheckCapabilities, (DWORD*), (override));
    MOCK_METHOD(HRESULT, IsFormatSupported, (const GUID*), (override));
    MOCK_METHOD(HRESULT, QueryPreferredFormat, (GUID*), (override));
    MOCK_METHOD(HRESULT, GetTimeFormat, (GUID*), (override));
    MOCK_METHOD(HRESULT, IsUsingTimeFormat, (const GUID*), (override));
    MOCK_METHOD(HRESULT, SetTimeFormat, (const GUID*), (override));
    MOCK_METHOD(HRESULT, GetDuration, (LONGLONG*), (override));
    MOCK_METHOD(HRESULT, GetStopPosition, (LONGLONG*), (override));
    MOCK_METHOD(HRESULT, GetCurrentPosition, (LONGLONG*), (override));
    MOCK_METHOD(HRESULT, ConvertTimeFormat, (LONGLONG*, const GUID*, LONGLONG, const GUID*),
                (override));
    MOCK_METHOD(HRESULT, SetPositions, (LONGLONG*, DWORD, LONGLONG*, DWORD), (override));
    MOCK_METHOD(HRESULT, GetPositions, (LONGLONG*, LONGLONG*), (override));
    MOCK_METHOD(HRESULT, GetAvailable, (LONGLONG*, LONGLONG*), (override));
    MOCK_METHOD(HRESULT, SetRate, (double), (override));
    MOCK_METHOD(HRESULT, GetRate, (double*), (override));
    MOCK_METHOD(HRESULT, GetPreroll, (LONGLONG*), (override));

    // IMediaPosition derives from IDispatch, so these have to be defined before the class can be
    // instantiated. QueryInterface does not offer IDispatch itself.
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    // The position methods use REFTIME, a double in seconds, where the seeking ones use LONGLONG.
    // Names such as get_Rate and GetRate differ, so a test can tell which of the two interfaces a
    // call came through.
    MOCK_METHOD(HRESULT, get_Duration, (REFTIME*), (override));
    MOCK_METHOD(HRESULT, put_CurrentPosition, (REFTIME), (override));
    MOCK_METHOD(HRESULT, get_CurrentPosition, (REFTIME*), (override));
    MOCK_METHOD(HRESULT, get_StopTime, (REFTIME*), (override));
    MOCK_METHOD(HRESULT, put_StopTime, (REFTIME), (override));
    MOCK_METHOD(HRESULT, get_PrerollTime, (REFTIME*), (override));
    MOCK_METHOD(HRESULT, put_PrerollTime, (REFTIME), (override));
    MOCK_METHOD(HRESULT, put_Rate, (double), (override));
    MOCK_METHOD(HRESULT, get_Rate, (double*), (override));
    MOCK_METHOD(HRESULT, CanSeekForward, (LONG*), (override));
    MOCK_METHOD(HRESULT, CanSeekBackward, (LONG*), (override));
};

// The input pin the pass-through is given; connected while `peer` is set.
class FakeInputPin : public StubPin {
public:
    // Not owned: the test keeps the peer alive and sets this back to null to act out a disconnect.
    IPin* peer = nullptr;

    // Hands out the pointer without counting, in keeping with the fixed AddRef and Release below.
    // The test owns this pin, so references to it are not checked; those to the upstream pin are.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IPin) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IPin*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // A constant that is not zero, so a caller is told that the pin still exists however often it
    // releases it.
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP ConnectedTo(IPin** pPin) override {
        if (peer == nullptr)
            return StubPin::ConnectedTo(pPin);
        // ConnectedTo returns a counted pointer that its caller must release. With a
        // MockUpstreamPin as peer, refs goes from 1 to 2 here, and a forgotten Release shows up as
        // a count that stays there.
        peer->AddRef();
        *pPin = peer;
        return S_OK;
    }
};

}  // namespace kit_test
