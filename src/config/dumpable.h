// The private key lives in this process's memory from the moment the
// configuration is read. A core dump would write it to a file (./core, or
// wherever the system's core pattern points), and another process of the
// same user could read it through ptrace or /proc/PID/mem. A process that
// is not dumpable gets neither: no core is written, and only root may
// attach to it. The entry calls this before any key is read.
#pragma once

#include "base/status.h"

namespace ostrel {

// prctl(PR_SET_DUMPABLE, 0) for the whole process; the error is prctl's.
Status MakeNonDumpable();

}  // namespace ostrel
