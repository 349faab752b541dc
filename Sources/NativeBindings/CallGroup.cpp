#include "NativeBindings/velkor_native.h"

extern "C" void vkl_call_group_end(const char * /*id*/) {
  // The runtime keeps no call groups, so there is nothing to end.
}
