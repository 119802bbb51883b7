/*
 * Pairs class ids with creation functions in one table and registers them in turn, stopping at the
 * first failure. The Video Renderer's mapper entry follows only when all of them succeeded, so a
 * search that finds it can also create it.
 */
#include "platform/host/graph/graph_classes.h"

#include <new>

#include "platform/baseclasses/streams.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/filter_graph.h"
#include "platform/host/graph/filter_mapper.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/graph/url_reader.h"
#include "platform/host/graph/video_renderer.h"

namespace mmr::host {
namespace {

// Allocation failure shows as a null clock and constructor failure in hr; QueryNewObject receives
// both.
HRESULT CreateSystemClock(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    auto* clock = new (std::nothrow) CSystemClock(NAME("System clock"), outer, &hr);
    return QueryNewObject(clock, hr, riid, ppv);
}

RegisteredFilter VideoRendererRegistration() {
    RegisteredFilter f;
    f.clsid = CLSID_VideoRenderer;
    f.name = "Video Renderer";
    f.merit = MERIT_PREFERRED;
    RegisteredPin in;
    in.name = "Input";
    // Without REG_PINFLAG_B_OUTPUT this is an input pin, so queries with needOutput, as in
    // ConnectLocked, do not match the filter.
    in.flags = REG_PINFLAG_B_RENDERER;
    in.instances = 1;
    // GUID_NULL as the minor type accepts any video subtype.
    in.types.push_back({MEDIATYPE_Video, GUID_NULL});
    f.pins.push_back(in);
    return f;
}

}  // namespace

HRESULT RegisterGraphClasses() {
    const struct {
        const CLSID* clsid;
        BuiltinCreateFunction create;
    } classes[] = {
        {&CLSID_FilterGraph, CreateFilterGraph},     {&CLSID_FilterMapper2, CreateFilterMapper},
        {&CLSID_VideoRenderer, CreateVideoRenderer}, {&CLSID_URLReader, CreateUrlReader},
        {&CLSID_SystemClock, CreateSystemClock},
    };
    for (const auto& c : classes) {
        HRESULT hr = RegisterBuiltinClass(*c.clsid, c.create);
        if (FAILED(hr))
            return hr;
    }
    AddBuiltinRegistration(VideoRendererRegistration());
    return S_OK;
}

}  // namespace mmr::host
