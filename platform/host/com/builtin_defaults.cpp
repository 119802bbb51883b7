#include "platform/host/com/builtin_defaults.h"

#include "platform/host/com/builtin_classes.h"

namespace mmr::host {

void RegisterDefaultBuiltins() {}

}  // namespace mmr::host
