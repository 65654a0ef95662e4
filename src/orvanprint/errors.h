// How the core's reasons become the handle-based interface's error codes.
#pragma once

#include "net/outcome.h"

namespace orvan::modern {

// ORVAN_OK for success; otherwise the ORVAN_E_* code that names the cause.
int ErrorOf(const Outcome& outcome);

const char* ErrorText(int error);

}  // namespace orvan::modern
