// The end of the fuzz targets that run code: the unit's code from its start
// as a page's main code (what it throws ends the request), then the
// request's context dropped.
#pragma once

#include <memory>

#include "codegen/code_unit.h"
#include "core/abort.h"
#include "core/context.h"
#include "server/context_setup.h"
#include "server/page_run.h"

inline void runAsMainAndDrop(std::unique_ptr<RequestContext> ctx, CodeUnit &unit) {
  unit.mainOffset = 0;
  unit.initOffset = -1;
  unit.firstDefinition = -1;
  try {
    runPage(*ctx, unit);
  } catch (const RequestAborted &) {
  }
  destroyContext(std::move(ctx));
}
