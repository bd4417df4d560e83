// Class names of stored tuples and the classes they name in this request.
#pragma once

#include "core/idents.h"

struct RequestContext;
struct ClassHeader;
struct SessionState;

void installDefaultSessionClasses(SessionState &state);
// The class a stored global name stands for: "Object" the root class, "page"
// the class of the page object, any other name the class of that name, or a
// placeholder class record made for the name.
ClassHeader *resolveStoredClass(RequestContext &ctx, Ident name);
// The placeholder of a name: made once per name and request.
ClassHeader *placeholderClass(RequestContext &ctx, Ident name);
