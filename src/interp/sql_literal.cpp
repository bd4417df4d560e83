#include "interp/sql_literal.h"

#include <string>

#include "core/configuration.h"
#include "core/context.h"
#include "core/environment.h"

namespace {

bool emptyIsNull(const RequestContext &ctx) {
  const Configuration *config = ctx.env ? ctx.env->configuration : nullptr;
  return config && config->number(Option::Compat) == 1;
}

} // namespace

void writeSqlLiteral(RequestContext &ctx, const char *text) {
  if (!text || (!*text && emptyIsNull(ctx))) {
    sinkWrite(ctx, "NULL");
    return;
  }
  std::string literal = "'";
  for (const char *p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\'') literal += "''";
    else if (c < 0x20) literal += ' ';
    else literal += *p;
  }
  literal += '\'';
  sinkWrite(ctx, literal);
}
