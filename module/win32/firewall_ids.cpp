// The firewall's class and interface ids, which mingw's import libraries do not define.
#include <initguid.h>

#include <netfw.h>
