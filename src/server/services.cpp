#include "server/services.h"

#include <mutex>

#include "builtins/registry.h"
#include "core/errors.h"
#include "db/query_tags.h"
#include "debug/fatal.h"
#include "mail/tags.h"

void installServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    installErrorHandlers(kErrorPages);
    installBuiltinCall();
    installDatabaseTags();
    installMailTags();
  });
}
