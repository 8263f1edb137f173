#include "common/host_call.h"

// A plain record: nothing to construct or destroy at thread start or exit.
thread_local HostCall ThisCall{1954, kMentorReadLimit};
