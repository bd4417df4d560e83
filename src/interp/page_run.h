// Running a compiled page: its definitions entered, its locals made, its
// initialisation part run with the output discarded, then its main code.
#pragma once

struct RequestContext;
struct CodeUnit;

// The page driver calls this once the unit is loaded or compiled. The main
// code's status is not used; a redirect set by the initialisation part
// (ctx.page.redirect) skips the main code.
void runPage(RequestContext &ctx, CodeUnit &unit);
