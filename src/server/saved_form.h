// The form input of a POST kept across the compile redirect: saved in the
// session directory (or the session store), named in the redirect's query
// ($korvexidx=ff_...), and replayed once to the follow-up request of the
// same client for the same page.
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"

struct RequestContext;

constexpr char kSavedFormField[] = "$korvexidx";

// Saves `ff` for the request's client and URL in a new file that only the
// server's user may read; the name for the redirect. Aborts the request
// with "ff file cannot be written".
std::string saveFormInput(RequestContext &ctx, const Value &ff);

// Replaces `ff` by a private copy of the saved form input `name` and removes
// it. Without one saved under that name for this client and URL, `ff` stays
// as it is and the error log says so. Aborts the request with "ff file
// cannot be read" when the saved input cannot be read, and for a name that
// is not one this server gives out.
void restoreFormInput(RequestContext &ctx, std::string_view name, Value &ff);
