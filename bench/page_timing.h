// Timing a page's run in the benchmark programs: the page is compiled in a
// fresh request (not timed) and its main code run with the output discarded.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "codegen/code_unit.h"
#include "codegen/generator.h"
#include "core/abort.h"
#include "core/context.h"
#include "core/environment.h"
#include "core/messages.h"
#include "core/pool.h"
#include "frontend/parser.h"
#include "frontend/scanner.h"
#include "server/context_setup.h"
#include "server/page_run.h"

struct PageTiming {
  double bestSeconds;
  bool clean; // compiled without messages (they are printed) and ran to its end
};

// Adjusts a request before its page is compiled (a configuration, say).
using PreparePage = std::function<void(RequestContext &)>;

// Seconds of one run in a fresh request; `clean` as in PageTiming.
inline double timePageRun(const char *label, const std::string &page, bool &clean, const PreparePage &prepare) {
  auto ctx = createContext();
  if (prepare) prepare(*ctx);
  openTextSource(*ctx, page.data(), page.size());
  Node *tree = parsePageFile(*ctx);
  clean = compiledClean(*ctx);
  if (!clean) {
    std::string messages;
    useCollectingSink(*ctx, messages);
    printMessages(*ctx);
    std::printf("%s: %s\n", label, messages.c_str());
  }
  CodeUnit *unit = compileUnit(*ctx, tree, false);
  useDiscardingSink(*ctx);
  ctx->env->headSent = true; // no client here: the output stays discarded
  auto start = std::chrono::steady_clock::now();
  try {
    runPage(*ctx, *unit);
  } catch (const RequestAborted &) {
    std::printf("%s: the run ended early\n", label);
    std::fflush(stdout);
    clean = false;
  }
  auto end = std::chrono::steady_clock::now();
  destroyContext(std::move(ctx));
  return std::chrono::duration<double>(end - start).count();
}

// The best of `rounds` runs; stops at the first run that is not clean.
// The heap is kept between the runs as the servers keep it between requests.
inline PageTiming timePage(const char *label, const std::string &page, int rounds, const PreparePage &prepare = {}) {
  keepPoolMemoryBetweenRequests();
  PageTiming timing{1e30, true};
  for (int r = 0; r < rounds && timing.clean; ++r) {
    double seconds = timePageRun(label, page, timing.clean, prepare);
    if (seconds < timing.bestSeconds) timing.bestSeconds = seconds;
  }
  return timing;
}
