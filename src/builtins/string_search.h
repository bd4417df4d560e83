// String built-ins that search: index, indexcase, contains, containscase,
// subst, substall and splitstring. Searches read a string up to its first
// NUL byte, as the C library's string functions do.
#pragma once

#include "codegen/eval_stack.h"

struct RequestContext;

void builtinIndex(RequestContext &ctx, int count, StackSlot *args);
void builtinIndexCase(RequestContext &ctx, int count, StackSlot *args);
void builtinContains(RequestContext &ctx, int count, StackSlot *args);
void builtinContainsCase(RequestContext &ctx, int count, StackSlot *args);
void builtinSubst(RequestContext &ctx, int count, StackSlot *args);
void builtinSubstAll(RequestContext &ctx, int count, StackSlot *args);
void builtinSplitString(RequestContext &ctx, int count, StackSlot *args);
