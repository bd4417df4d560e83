#include "frontend/syntax_tree.h"

#include <cstring>

#include "core/pool.h"

const char *nodeKindName(unsigned kind) {
  // Has to come first: the list holds just 120, so 121 to 125 would end as "?".
  if (isUserCall(kind)) return "TKusercall";
  switch (kind) {
#define KORVEX_NODE_NAME(name, number, record)                                                                         \
  case number: return #name;
    KORVEX_NODE_KINDS(KORVEX_NODE_NAME)
#undef KORVEX_NODE_NAME
  default: return "?";
  }
}

Node *allocNode(RequestContext &ctx, std::size_t size, NodeKind kind, Position pos) {
  auto *node = static_cast<Node *>(poolAlloc(ctx, size));
  std::memset(static_cast<void *>(node), 0, size);
  node->kind = kind;
  node->pos = pos;
  return node;
}
