#include "builtins/locale.h"

#include <clocale>
#include <cstring>
#include <string>

#include "core/context.h"
#include "core/idents.h"
#include "core/pool.h"
#include "interp/frame.h"

namespace {

constexpr char kLangName[] = "lang";

// gl.lang, or none.
const Value *langValue(RequestContext &ctx) {
  if (!ctx.interp || !ctx.idents) return nullptr;
  const Value &gl = ctx.interp->globalScope;
  if (gl.type != ValueType::Tuple || !gl.tuple) return nullptr;
  Ident lang = findIdent(ctx, kLangName, sizeof kLangName - 1);
  if (lang == kNoIdent) return nullptr;
  const Field *field = findField(gl.tuple, lang);
  return field ? &field->value : nullptr;
}

} // namespace

LocaleChange localeFromLang(RequestContext &ctx, int category) {
  LocaleChange change{nullptr, nullptr};
  if (const char *now = std::setlocale(category, nullptr)) change.previous = poolStrdup(ctx, now);
  const Value *lang = langValue(ctx);
  if (!lang || lang->type != ValueType::String) return change;
  // The name ends at its first NUL, as the C library reads it.
  std::string name = lang->bytes ? std::string(lang->bytes, strnlen(lang->bytes, lang->length)) : std::string();
  if (const char *set = std::setlocale(category, name.c_str())) change.current = poolStrdup(ctx, set);
  return change;
}

void restoreLocale(int category, const char *previous) {
  if (!previous) return;
  const char *now = std::setlocale(category, nullptr);
  if (!now || std::strcmp(now, previous) != 0) std::setlocale(category, previous);
}

LangLocale::LangLocale(RequestContext &ctx, int category) : category_(category) {
  LocaleChange change = localeFromLang(ctx, category);
  if (change.previous) {
    previous_ = change.previous;
    hasPrevious_ = true;
  }
  switched_ = change.current != nullptr;
}
