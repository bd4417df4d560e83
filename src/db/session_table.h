// The session store of a site served by several machines: session images
// and saved form input as records of one table of the data source
// `sessiondsn` (with `sessionuser` and `sessionpasswd`), created when
// missing:
//
//   korvex_sessions(name text primary key, image bytea, written timestamptz)
//
// A record's lock is a row lock of a transaction on a connection of the
// store's own, taken from the connection pool and given back once the
// transaction has ended. When the store is the page's own database (the
// same data source, user and password) and the page commits at its end
// (autocommit off, read committed or less), the page's transaction takes
// that place instead: the record is locked and written there, nothing here
// commits, and the page's one commit carries the session and the page's
// work together (its rollback drops both). A request that dies takes its
// connections with it, and the server ends the transaction and its lock.
// The statements are PostgreSQL's.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

struct RequestContext;

enum class RecordResult { Done, Missing, Busy, Failed };

// Locks the record and reads its image, waiting up to `waitMilliseconds`
// for another transaction's lock (Busy after that); the lock is kept until
// replaceLockedSessionRecord or releaseSessionRecord. Missing keeps no lock.
RecordResult lockSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                               std::vector<std::uint8_t> &image);
// The same, letting the lock go once read.
RecordResult readSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                               std::vector<std::uint8_t> &image);
// Replaces the image of the locked record (deletes the record for an empty
// image), commits and lets the lock go; in the page's transaction, only
// replaces it.
RecordResult replaceLockedSessionRecord(RequestContext &ctx, std::span<const std::uint8_t> image);
// Rolls back and lets the lock go; nothing when none is held. A lock of
// the page's transaction stays until the page's commit or rollback.
void releaseSessionRecord(RequestContext &ctx);
// Creates or replaces a record (deletes it for an empty image), waiting for
// its lock as lockSessionRecord does; in the page's transaction when that
// carries the session.
RecordResult storeSessionRecord(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                                std::span<const std::uint8_t> image);
// Adds a record; Busy when one of that name exists.
RecordResult addSessionRecord(RequestContext &ctx, std::string_view name, std::span<const std::uint8_t> image);
// Reads a record and deletes it in one statement; Missing when there is none
// (or another request took it first).
RecordResult takeSessionRecord(RequestContext &ctx, std::string_view name, std::vector<std::uint8_t> &image);
// Deletes the records whose name begins with `prefix` and for which `due`
// holds (the rest of the name, the last write and the server's time now, in
// seconds since 1970); records locked by a running request are left alone.
// The number deleted, -1 when the store fails.
std::int32_t deleteSessionRecords(RequestContext &ctx, std::string_view prefix,
                                  const std::function<bool(std::string_view, std::int64_t, std::int64_t)> &due);
// The last failure: SQLSTATE and the driver's message.
const char *sessionStoreError(RequestContext &ctx);
