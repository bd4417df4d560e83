// The slots of the dispatch table that belong to subsystems not built yet:
// mail, shell and file output. Each raises "Invalid Token" until its
// subsystem provides the handler.
#include "interp/handlers.h"

int handleInvalid(Machine &m) { invalidToken(m); }

int handleMail(Machine &m) { invalidToken(m); }

void runShellTag(Machine &m) { invalidToken(m); }
int runWritefileTag(Machine &m, StackSlot &) { invalidToken(m); }
