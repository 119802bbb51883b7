// An enumerator (IEnumFilters, IEnumMoniker) over a snapshot of objects taken when it is
// made, so that changes to the list behind it never invalidate a walk in progress.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

namespace mmr::host {

// Enum is the enumerator interface, Item the interface it hands out; `iid` is Enum's id.
// The items are referenced for the enumerator's life; Next hands out references of its own.
template <typename Enum, typename Item>
class SnapshotEnum final : public Enum {
public:
    SnapshotEnum(REFIID iid, std::vector<Item*> items, size_t pos = 0)
        : m_iid(iid), m_items(std::move(items)), m_pos(pos) {
        for (Item* item : m_items)
            item->AddRef();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        CheckPointer(ppv, E_POINTER);
        if (riid == IID_IUnknown || riid == m_iid) {
            *ppv = static_cast<Enum*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG n = --m_cRef;
        if (n == 0)
            delete this;
        return n;
    }
    STDMETHODIMP Next(ULONG celt, Item** rgelt, ULONG* pceltFetched) override {
        CheckPointer(rgelt, E_POINTER);
        if (celt > 1 && pceltFetched == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> hold(m_mutex);
        ULONG n = 0;
        while (n < celt && m_pos < m_items.size()) {
            rgelt[n] = m_items[m_pos++];
            rgelt[n]->AddRef();
            ++n;
        }
        if (pceltFetched != nullptr)
            *pceltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        size_t left = m_items.size() - m_pos;
        m_pos += std::min<size_t>(celt, left);
        return celt <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(Enum** ppenum) override {
        CheckPointer(ppenum, E_POINTER);
        std::lock_guard<std::mutex> hold(m_mutex);
        *ppenum = new (std::nothrow) SnapshotEnum(m_iid, m_items, m_pos);
        return *ppenum == nullptr ? E_OUTOFMEMORY : S_OK;
    }

private:
    ~SnapshotEnum() {
        for (Item* item : m_items)
            item->Release();
    }
    const IID m_iid;
    const std::vector<Item*> m_items;  // referenced
    std::mutex m_mutex;
    size_t m_pos;  // guarded by m_mutex
    std::atomic<ULONG> m_cRef{1};
};

}  // namespace mmr::host
