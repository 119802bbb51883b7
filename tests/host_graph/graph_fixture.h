// Shared pieces of the graph tests: a private registry for each test, a sink filter that
// records what reaches it, and small pin helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/com/activation.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/host/graph/pin_util.h"
#include "platform/os/host/file_registry.h"
#include "platform/os/registry.h"
#include "tests/os/temp_dir.h"

namespace mmr::test {

using mmr::host::ComPtr;

// A registry of its own for one test: the process's registry (and $MMR_REGISTRY, which a
// loaded module's own adapters follow) point at a file in a temporary directory.
class RegistryScope {
public:
    RegistryScope() {
        path_ = dir_.File("registry.reg");
        const char* old = getenv("MMR_REGISTRY");
        had_env_ = old != nullptr;
        if (had_env_)
            old_env_ = old;
        setenv("MMR_REGISTRY", path_.c_str(), 1);
        registry_ = mmr::os::MakeFileRegistry(path_);
        previous_ = mmr::os::SetRegistry(registry_.get());
        mmr::host::RegisterGraphClasses();
    }
    ~RegistryScope() {
        mmr::os::SetRegistry(previous_);
        if (had_env_)
            setenv("MMR_REGISTRY", old_env_.c_str(), 1);
        else
            unsetenv("MMR_REGISTRY");
    }
    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_.path(); }
    mmr::os::Registry& registry() { return *registry_; }

    // Writes a REG_SZ value under HKEY_CLASSES_ROOT.
    void SetClassesString(const std::string& key, const std::string& name,
                          const std::string& value) {
        mmr::os::RegKey k = 0;
        ASSERT_EQ(registry_->CreateKey(mmr::os::RegRoot::ClassesRoot, key, &k), mmr::os::kRegOk);
        registry_->SetValue(k, name, mmr::os::kRegSz, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
        registry_->CloseKey(k);
    }

private:
    TempDir dir_;
    std::string path_;
    bool had_env_ = false;
    std::string old_env_;
    std::unique_ptr<mmr::os::Registry> registry_;
    mmr::os::Registry* previous_ = nullptr;
};

// What the sink saw of one sample.
struct SeenSample {
    REFERENCE_TIME start = 0, stop = 0;
    bool timed = false, sync = false, discontinuity = false;
    LONG length = 0;
    std::vector<BYTE> head;  // the first bytes
};

class SinkFilter;

class SinkPin : public CBaseInputPin {
public:
    SinkPin(SinkFilter* filter, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    SinkFilter* const m_sink;
};

// A renderer that takes one major type (any when GUID_NULL), keeps every sample's properties
// and all bytes, and sends EC_COMPLETE at end of stream.
class SinkFilter : public CBaseFilter {
    friend class SinkPin;

public:
    explicit SinkFilter(GUID major, size_t keepHead = 16);
    ~SinkFilter() override;

    // Like a video renderer: while paused, Receive holds each sample until the filter runs,
    // stops or is flushed.
    void HoldWhilePaused() { m_hold = true; }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP Stop() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    IPin* Pin() { return m_pin; }

    std::vector<SeenSample> Samples();
    std::vector<BYTE> Bytes();
    int EndOfStreams();
    int Flushes();
    // Waits (bounded) until `n` samples or an end of stream have come.
    bool WaitForSamples(size_t n, int ms);

private:
    CCritSec m_lock;
    SinkPin* m_pin;
    const GUID m_major;
    const size_t m_keepHead;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SeenSample> m_samples;  // guarded by m_mutex
    std::vector<BYTE> m_bytes;          // guarded by m_mutex
    int m_eos = 0;                      // guarded by m_mutex
    int m_flushes = 0;                  // guarded by m_mutex
    bool m_flushing = false;            // guarded by m_mutex
    bool m_active = false;              // guarded by m_mutex: running or stopped, not paused
    std::atomic<bool> m_hold{false};
};

// A new sink held by one reference.
ComPtr<IBaseFilter> MakeSink(GUID major, SinkFilter** raw = nullptr);

// The first pin of the direction.
ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION dir);
ComPtr<IGraphBuilder> MakeGraph();
// The class ids of the graph's filters, in the graph's order.
std::vector<CLSID> FilterClasses(IGraphBuilder* graph);

}  // namespace mmr::test
