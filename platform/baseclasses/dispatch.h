// The IDispatch half of a dual interface for objects that offer no type information, as the
// kit's automation objects do: GetTypeInfoCount gives 0, so late-bound callers get E_NOTIMPL
// from GetTypeInfo (which nulls its out pointer), GetIDsOfNames and Invoke. Callers use the
// interfaces' own methods.
#pragma once

#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

// Defines the four IDispatch methods in a class body; one set answers for every dual
// interface the class implements.
#define DECLARE_NO_TYPEINFO_IDISPATCH                                                         \
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {                                   \
        CheckPointer(pctinfo, E_POINTER);                                                     \
        *pctinfo = 0;                                                                         \
        return S_OK;                                                                          \
    }                                                                                         \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pptinfo) override {                      \
        CheckPointer(pptinfo, E_POINTER);                                                     \
        *pptinfo = nullptr;                                                                   \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
        override {                                                                            \
        return E_NOTIMPL;                                                                     \
    }
