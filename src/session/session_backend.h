// Session images kept in a store shared by several machines (a table of a
// data source, `sessionstore=odbc`) instead of files of the session
// directory. The session layer owns this table of functions; the server
// fills it from the database layer (services.cpp). Each record is named by
// the path the session file would have and holds the bytes the file would
// hold, so every check on reading stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

struct RequestContext;

// Fatal errors of a store: one that is not known (": " and its name), one
// that fails (": " and what went wrong).
constexpr char kUnknownSessionStore[] = "Unknown session store";
constexpr char kSessionStoreFailed[] = "The session store cannot be used";

enum class StoredImage {
  Found,       // done: the image was read or written
  Missing,     // there is no record of that name
  StillLocked, // another request kept it locked for the whole wait
  Failed,      // the store cannot be used (see errorText)
};

using DueForDeletion = std::function<bool(std::string_view rest, std::int64_t written, std::int64_t now)>;

struct SessionBackend {
  // Takes the lock of the record `name` (waiting up to `waitMilliseconds`
  // for another request to let it go) and reads its image. The lock stays
  // until writeBack or release; none is kept when the record is missing.
  StoredImage (*openLocked)(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                            std::vector<std::uint8_t> &image);
  // Reads under the lock and lets it go.
  StoredImage (*read)(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                      std::vector<std::uint8_t> &image);
  // Replaces the image of the locked record (an empty image deletes it) and
  // lets the lock go. Called before the page's commit: a store in the
  // page's own database may write it in the page's transaction, which then
  // commits it (or rolls it back) with the page's work.
  StoredImage (*writeBack)(RequestContext &ctx, std::span<const std::uint8_t> image);
  // Lets the lock go without writing; nothing when none is held.
  void (*release)(RequestContext &ctx);
  // Creates or replaces the record `name` (an empty image deletes it),
  // waiting for its lock as openLocked does; before the page's commit, as
  // writeBack.
  StoredImage (*create)(RequestContext &ctx, std::string_view name, unsigned waitMilliseconds,
                        std::span<const std::uint8_t> image);
  // Adds the record `name`; StillLocked when one of that name exists already.
  StoredImage (*add)(RequestContext &ctx, std::string_view name, std::span<const std::uint8_t> image);
  // Reads a record and deletes it in one step: of two requests taking the
  // same record, one finds it and the other finds it Missing.
  StoredImage (*take)(RequestContext &ctx, std::string_view name, std::vector<std::uint8_t> &image);
  // Deletes the records whose name begins with `prefix` and for which `due`
  // holds (given the rest of the name, the time of its last write and the
  // store's time now, in seconds since 1970); the number deleted, or -1
  // when the store fails.
  std::int32_t (*deleteWhere)(RequestContext &ctx, std::string_view prefix, const DueForDeletion &due);
  // What went wrong last (never holding the password).
  const char *(*errorText)(RequestContext &ctx);
};

void installSessionBackend(const SessionBackend &backend);

// Ends the page with kSessionStoreFailed and what went wrong.
[[noreturn]] void sessionStoreFailed(RequestContext &ctx, const SessionBackend &store);

// The store of the request's configuration: null for files (no
// `sessionstore`, or "file"). An unknown store, or one that is not
// installed, is a fatal error.
const SessionBackend *sessionBackend(RequestContext &ctx);
