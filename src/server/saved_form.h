// The form input of a POST kept across the compile redirect: written to a
// file in the session directory, named in the redirect's query
// ($korvexidx=ff_...), and read back by the follow-up request.
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

struct RequestContext;

constexpr char kSavedFormField[] = "$korvexidx";

// Writes `ff` to a new file "ff_" + digits that only the server's user may
// read; its name. Aborts the request with "ff file cannot be written".
std::string saveFormInput(RequestContext &ctx, const Value &ff);

// Replaces `ff` by a private copy of the saved form input `name`. Aborts the
// request with "ff file cannot be read" when the file cannot be read, and
// also for a name that is not one this server gives out.
void restoreFormInput(RequestContext &ctx, std::string_view name, Value &ff);
