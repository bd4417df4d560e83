// Making and releasing the request context: every subsystem's record,
// created and released in a fixed order.
#pragma once

#include <memory>

#include "core/context.h"

// Creates the subsystem records in their fixed order. stackBase is the
// machine-stack address the memory limit measures recursion from; null takes
// the frame of this call.
std::unique_ptr<RequestContext> createContext(const char *stackBase = nullptr);
// Releases the subsystem records in their fixed order.
void destroyContext(std::unique_ptr<RequestContext> ctx);
