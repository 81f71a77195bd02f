// The DLL's start-up and shutdown. This object is the DLL's only static object with a
// constructor, so the order is the one ModuleLifetime gives: the C runtime constructs it before
// DllMain sees the process attach and destroys it after DllMain has seen the detach.
#include "platform/this_module.h"
#include "server/module.h"

namespace {

const ModuleLifetime Lifetime(platform::ThisModule());

}  // namespace
