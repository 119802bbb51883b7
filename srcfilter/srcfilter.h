// The URL source filter's public header for the module: the filter (its creation function
// and class id), its registration data and protocol entries.
#pragma once

#include "srcfilter/src_filter.h"
#include "srcfilter/src_setup.h"
