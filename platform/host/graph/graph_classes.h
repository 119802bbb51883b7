// The host's DirectShow run time classes, made creatable through CoCreateInstance without a
// module: CLSID_FilterGraph, CLSID_FilterMapper2, CLSID_VideoRenderer, CLSID_URLReader and
// CLSID_SystemClock. A program that builds graphs on the host calls RegisterGraphClasses
// once at start-up (again is harmless). It also gives the filter mapper its built-in entry
// for the Video Renderer (merit MERIT_PREFERRED, one input pin for MEDIATYPE_Video), so
// rendering finds it without a registry entry.
#pragma once

#include "platform/com/hresult.h"

namespace mmr::host {

HRESULT RegisterGraphClasses();

}  // namespace mmr::host
