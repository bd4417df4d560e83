// Page values written into SQL statement text.
#pragma once

struct RequestContext;

// A missing text (null) as NULL; an empty text as NULL when the option
// `compat` is 1; otherwise between single quotes with each quote doubled and
// each control byte (1..31) written as a blank. Backslashes and bytes above
// 127 pass unchanged.
void writeSqlLiteral(RequestContext &ctx, const char *text);
