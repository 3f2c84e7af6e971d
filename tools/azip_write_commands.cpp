// Placeholder until the writing half lands.
#include "tools/azip_commands.h"

int CmdCreate(const AzipArgs&) { return Usage(); }
int CmdAdd(const AzipArgs&) { return Usage(); }
