// Placeholder until the harness is written.
#include "tests/support/ChildProcess.h"
