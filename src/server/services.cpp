#include "server/services.h"

#include <mutex>

#include "builtins/registry.h"
#include "core/errors.h"
#include "db/query_tags.h"
#include "db/session_table.h"
#include "debug/fatal.h"
#include "mail/tags.h"
#include "session/session_backend.h"

namespace {

StoredImage stored(RecordResult result) {
  switch (result) {
  case RecordResult::Done: return StoredImage::Found;
  case RecordResult::Missing: return StoredImage::Missing;
  case RecordResult::Busy: return StoredImage::StillLocked;
  case RecordResult::Failed: break;
  }
  return StoredImage::Failed;
}

// The session store of several machines: records of a table (db/session_table.h).
const SessionBackend kSessionTable = {
    [](RequestContext &ctx, std::string_view name, unsigned wait, std::vector<std::uint8_t> &image) {
      return stored(lockSessionRecord(ctx, name, wait, image));
    },
    [](RequestContext &ctx, std::string_view name, unsigned wait, std::vector<std::uint8_t> &image) {
      return stored(readSessionRecord(ctx, name, wait, image));
    },
    [](RequestContext &ctx, std::span<const std::uint8_t> image) {
      return stored(replaceLockedSessionRecord(ctx, image));
    },
    releaseSessionRecord,
    [](RequestContext &ctx, std::string_view name, unsigned wait, std::span<const std::uint8_t> image) {
      return stored(storeSessionRecord(ctx, name, wait, image));
    },
    [](RequestContext &ctx, std::string_view name, std::span<const std::uint8_t> image) {
      return stored(addSessionRecord(ctx, name, image));
    },
    [](RequestContext &ctx, std::string_view name, std::vector<std::uint8_t> &image) {
      return stored(takeSessionRecord(ctx, name, image));
    },
    deleteSessionRecords,
    sessionStoreError,
};

} // namespace

void installServices() {
  static std::once_flag once;
  std::call_once(once, [] {
    installErrorHandlers(kErrorPages);
    installBuiltinCall();
    installDatabaseTags();
    installMailTags();
    installSessionBackend(kSessionTable);
  });
}
