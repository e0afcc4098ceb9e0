#include "config/dumpable.h"

#include <sys/prctl.h>

#include <cerrno>

#include "base/syserror.h"

namespace ostrel {

Status MakeNonDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Status::Error("prctl: " + ErrnoText(errno));
  return Status::OK();
}

}  // namespace ostrel
