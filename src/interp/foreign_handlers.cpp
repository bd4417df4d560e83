// The slots of the dispatch table that belong to other subsystems: database
// tags, mail, shell and file output. Each
// raises "Invalid Token" until its subsystem provides the handler here.
#include "interp/handlers.h"

int handleInvalid(Machine &m) { invalidToken(m); }

int handleQuery(Machine &m) { invalidToken(m); }
int handleDatabaseTag(Machine &m) { invalidToken(m); }
int handleMail(Machine &m) { invalidToken(m); }

void runShellTag(Machine &m) { invalidToken(m); }
int runWritefileTag(Machine &m, StackSlot &) { invalidToken(m); }
