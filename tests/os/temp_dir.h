// The tests' private temporary directory now lives in tests/support.
#pragma once

#include "tests/support/temp_dir.h"
