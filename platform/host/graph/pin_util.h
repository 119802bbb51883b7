// Small helpers over pins and filters that the graph manager uses everywhere.
#pragma once

#include <vector>

#include "platform/dshow/dshow.h"

namespace mmr::host {

// Releases a COM pointer at the end of a scope.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : m_p(p) {}
    ~ComPtr() { Reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != &o) {
            Reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }

    void Reset() {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** Out() {
        Reset();
        return &m_p;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

// The filter's pins, referenced, in enumeration order (empty when they cannot be listed).
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter);
PIN_DIRECTION DirectionOf(IPin* pin);
bool IsConnected(IPin* pin);
// The filter a pin belongs to, referenced; null when the pin names none.
ComPtr<IBaseFilter> FilterOf(IPin* pin);
// The major types and subtypes a pin proposes (at most `limit`).
struct TypePair {
    GUID major;
    GUID minor;
};
std::vector<TypePair> TypesOf(IPin* pin, size_t limit = 64);

}  // namespace mmr::host
