// The session store of a request: its state record, the path rules for
// session file names, the header lock and closing an open session file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/idents.h"

struct RequestContext;
struct Value;
struct ClassHeader;

constexpr char kSessionNameTooLong[] = "Sessionfilename is too long.";
constexpr char kSessionNameAbsolute[] = "Sessionfilename can not be an absolute path.";
constexpr char kSessionNameDotDot[] = "Sessionfilename may not contain ..";

constexpr std::size_t kSessionPathLimit = 250; // sessiondir and name together
constexpr int kLockAttempts = 10;
constexpr unsigned kLockRetryMilliseconds = 1000;

// Texts of a lock that cannot be taken or given back; "%s" is "lock" or "unlock".
constexpr char kLockBadHandle[] = "%s: Invalid file handle.";
constexpr char kLockBadArgument[] = "%s: An invalid argument was given to _locking.";
constexpr char kLockStillLocked[] = "%s: Locking violation. Returned when the _LK_LOCK or _LK_RLCK flag is specified "
                                    "and the file cannot be locked after 10 attempts.";
constexpr char kLockUnknownError[] = "%s: Unknown error code: %d";

// How stored class names meet the classes of this request. The interpreter
// may install its own; the defaults are described in session_classes.cpp.
struct SessionClasses {
  // The global name of a tuple's class (the root class, or none, is "Object").
  Ident (*globalName)(RequestContext &ctx, const ClassHeader *cls);
  // The class of that global name, loaded when needed; null when there is none.
  ClassHeader *(*classNamed)(RequestContext &ctx, Ident name);
  // The class of the page object; null when there is none yet.
  ClassHeader *(*pageClass)(RequestContext &ctx);
};

// Classes made for stored names that name no class of this request, one per
// name, so that objects of one unknown class still share their class.
struct PlaceholderClass {
  Ident name;
  ClassHeader *record;
  PlaceholderClass *next;
};

struct SessionState {
  int file;             // the open session file, -1 for none
  bool stored;          // the open session is a locked record of the session store (session_backend.h)
  const char *filePath; // the path it was opened by
  bool locked;          // the file's header lock is held
  bool writeBack;       // rewrite the open file at the end of the request
  bool createPending;   // create `createName` at the end of the request
  const char *createName;
  const char *appKey;   // the key given to close or create
  char path[kSessionPathLimit + 2]; // the last path built: up to 250 characters and a separator
  SessionClasses classes;
  PlaceholderClass *placeholders;
  unsigned lockRetryMilliseconds; // wait between two lock attempts
};

void createSessionState(RequestContext &ctx);
// Closes a session file still open, without writing it.
void releaseSessionState(RequestContext &ctx);

// `sessiondir`, a separator and the name; the name must be relative and
// without "..". Raises the fatal errors above. The path is kept in the
// state record (valid until the next call).
const char *sessionFilePath(RequestContext &ctx, std::string_view name);

// The whole wait for a lock that another request holds: a request fails
// after as long as the last of the kLockAttempts attempts would begin.
unsigned lockWaitMilliseconds(const RequestContext &ctx);

// Locks the header of an open session file exclusively, trying kLockAttempts
// times; a lock that cannot be taken aborts the request with the texts above.
void lockSessionFile(RequestContext &ctx, int fd);
void unlockSessionFile(RequestContext &ctx, int fd);

// Opens an existing regular file for reading and writing without creating
// it; -1 when there is none (or it is no regular file).
int openExistingSessionFile(const char *path);
// Opens an existing regular file for reading and writing (never creating
// it), takes its lock and makes it the request's open session file, closing
// one that was open. False when it cannot be opened.
bool openSessionFile(RequestContext &ctx, const char *path);
// _sessioniOpen: opens the session `path` names (a file, or the record of
// the session store) for reading and later rewriting, keeps it locked until
// the end of the request and reads it into `scope`. False when there is no
// such session or it holds no session image under `appKey` (it stays
// open and locked then too).
bool openSession(RequestContext &ctx, const char *path, Value &scope, std::string_view appKey);
// _sessioniRead: reads the session under its lock and lets it go.
bool readSession(RequestContext &ctx, const char *path, Value &scope, std::string_view appKey);
// Whether a session is open (by openSession).
bool sessionOpen(const RequestContext &ctx);
// Unlocks and closes the open session without writing it; nothing when
// none is open.
void closeSession(RequestContext &ctx);
// The end of a page run: the open file is rewritten with the session
// variables when the page closed it, else closed unchanged; a file the page
// asked to create is written. A file that cannot be written whole is
// deleted and the page ends with a fatal error. Runs before the page's
// database work is committed, so that such an end rolls that work back.
void finishSession(RequestContext &ctx);
