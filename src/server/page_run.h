// Running a compiled page: its definitions entered, its database connected,
// its locals made, its initialisation part run with the output discarded,
// then its main code; at the end its session is written and, last, its
// database work is committed.
#pragma once

struct RequestContext;
struct CodeUnit;

// The page driver calls this once the unit is loaded or compiled. The main
// code's status is not used; a redirect set by the initialisation part
// (ctx.page.redirect) skips the main code.
void runPage(RequestContext &ctx, CodeUnit &unit);
