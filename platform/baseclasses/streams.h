// The filter base-class kit in one include, in dependency order: what a filter includes.
#pragma once

#include "platform/com/cunknown.h"
#include "platform/com/taskmem.h"
#include "platform/dshow/dshow.h"

#include "platform/baseclasses/sync.h"
#include "platform/baseclasses/mediatype.h"
#include "platform/baseclasses/filter.h"
#include "platform/baseclasses/pin.h"
#include "platform/baseclasses/inputpin.h"
#include "platform/baseclasses/outputpin.h"
#include "platform/baseclasses/sample.h"
#include "platform/baseclasses/allocator.h"
#include "platform/baseclasses/transform.h"
#include "platform/baseclasses/source.h"
#include "platform/baseclasses/refclock.h"
#include "platform/baseclasses/position.h"
#include "platform/baseclasses/seeking.h"
#include "platform/baseclasses/basicaudio.h"
#include "platform/baseclasses/factory.h"
#include "platform/baseclasses/setup.h"
#include "platform/baseclasses/dllentry.h"
