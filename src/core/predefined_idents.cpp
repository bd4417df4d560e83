#include "core/predefined_idents.h"

#include <cstring>
#include <iterator>

namespace {

constexpr const char *kSpellings[] = {
    nullptr,
#define KORVEX_IDENT_SPELLING(name, spelling) spelling,
    KORVEX_PREDEFINED_IDENTS(KORVEX_IDENT_SPELLING)
#undef KORVEX_IDENT_SPELLING
};
static_assert(std::size(kSpellings) == idPredefinedEnd);

} // namespace

const char *predefinedSpelling(Ident id) {
  return id > idNone && id < idPredefinedEnd ? kSpellings[id] : nullptr;
}

void internPredefinedIdents(RequestContext &ctx) {
  for (Ident id = idNone + 1; id < idPredefinedEnd; ++id) internIdent(ctx, kSpellings[id], std::strlen(kSpellings[id]));
}
