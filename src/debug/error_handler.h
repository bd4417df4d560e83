// The page's own error handler: a procedure `_stdOnError` that takes over
// from the default error page.
#pragma once

struct RequestContext;
struct ErrorReport;

constexpr char kErrorHandlerName[] = "_stdOnError";

enum class HandlerVerdict {
  DefaultPage,       // no handler ran, or it did not answer with a Boolean
  NoPage,            // it answered true: no default page
  NoPageNoDebugFile, // it answered false: no default page and no debug file
};

// Calls _stdOnError for the error of `report` when the running page defines
// it and no handler is running yet. Its output goes to the current sink. A
// fatal error inside it is reported with the default page.
HandlerVerdict runErrorHandler(RequestContext &ctx, const ErrorReport &report);
