// The one slot of the dispatch table without a handler of its own:
// "Invalid Token".
#include "interp/handlers.h"

int handleInvalid(Machine &m) { invalidToken(m); }
