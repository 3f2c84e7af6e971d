// StandardErrorIsTerminal, natively: standard error is a terminal device.
#include <unistd.h>

#include "tools/TerminalProgress.h"

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }
