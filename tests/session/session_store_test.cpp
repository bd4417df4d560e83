// Session file names and the header lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "session/session_fixture.h"

namespace {

// Checks how a session name becomes a path and how the lock on a session file is taken, refused
// and released. The path cases run from a table, each in a new request, and endingText turns a
// fatal error into a string so that success and failure are compared alike. The lock tests use a
// real file in the temporary directory and give each competing side its own RequestFixture.
struct PathCase {
  const char *sessiondir;
  std::string name;
  std::string expected; // the path, or the fatal error
};

// The cases append "0" for a name of 241 characters. The limit of 250 counts directory and name
// but not the slash between them, so the accepted path is 251 characters long. This must stay
// above the table, since globals of one file are initialized in order.
const std::string k240(240, 'n');

// Subdirectories are allowed and a trailing slash of the directory is not doubled. Two dots are
// refused wherever they stand, even inside a plain name such as a..b.
const PathCase kPathCases[] = {
    {"/var/sessions", "abc", "/var/sessions/abc"},
    {"/var/sessions/", "abc", "/var/sessions/abc"},
    {"/var/sessions", "sub/abc", "/var/sessions/sub/abc"},
    {"/var/sessions", "ff_1_2_3", "/var/sessions/ff_1_2_3"},
    {"/var/sess", k240 + "0", "/var/sess/" + k240 + "0"}, // 9 + 241 = 250
    {"/var/sessi", k240 + "0", "Sessionfilename is too long."},     // 10 + 241
    {"/var/sessions", "/etc/passwd", "Sessionfilename can not be an absolute path."},
    {"/var/sessions", "../abc", "Sessionfilename may not contain .."},
    {"/var/sessions", "a/../../abc", "Sessionfilename may not contain .."},
    {"/var/sessions", "a..b", "Sessionfilename may not contain .."},
    {"/var/sessions", "abc/..", "Sessionfilename may not contain .."},
};

TEST(SessionFilePath, NamesAreKeptInsideTheSessionDirectory) {
  for (const PathCase &c : kPathCases) {
    SCOPED_TRACE(c.name);
    RequestFixture request;
    setOptionFromText(request.config, Option::Sessiondir, c.sessiondir);
    std::string path;
    std::string ending = endingText(request, [&] { path = sessionFilePath(request.context(), c.name); });
    // endingText gives "" when the call returned, so one comparison covers both the path and the
    // error text.
    EXPECT_EQ(ending.empty() ? path : ending, c.expected);
    if (ending.empty()) {
      EXPECT_EQ(request.context().session->path, path) << "the state keeps the last path";
    }
  }
}

// ---------------------------------------------------------------- the lock

class SessionLock : public ::testing::Test {
protected:
  // The process id keeps test processes running side by side from sharing the file.
  std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("korvex-session-lock-" + std::to_string(getpid()));
  void SetUp() override { std::ofstream(file) << "content"; }
  void TearDown() override { std::filesystem::remove(file); }
  // A request that waits no more than a millisecond between attempts.
  static void impatient(RequestFixture &request) { request.context().session->lockRetryMilliseconds = 1; }
};

TEST_F(SessionLock, ASecondRequestCannotTakeTheLockUntilTheFirstCloses) {
  // Both requests live in one process, so the lock has to belong to the opened file. A lock owned
  // by the process would let the second request in.
  RequestFixture first, second;
  impatient(second);
  ASSERT_TRUE(openSessionFile(first.context(), file.c_str()));
  EXPECT_TRUE(first.context().session->locked);

  // A lock that stays taken ends the request, whereas a missing file only makes openSessionFile
  // answer false.
  EXPECT_EQ(endingText(second, [&] { openSessionFile(second.context(), file.c_str()); }),
            "lock: Locking violation. Returned when the _LK_LOCK or _LK_RLCK flag is specified and the file cannot "
            "be locked after 10 attempts.");

  closeSession(first.context());
  EXPECT_EQ(first.context().session->file, -1);
  EXPECT_FALSE(first.context().session->locked);
  // The second request was ended by the violation, so a new one makes the attempt.
  RequestFixture third;
  impatient(third);
  EXPECT_TRUE(openSessionFile(third.context(), file.c_str()));
}

TEST_F(SessionLock, TheLockGoesWithTheRequest) {
  // Held by pointer so that the request can be destroyed in the middle of the test, without a call
  // to closeSession.
  auto first = std::make_unique<RequestFixture>();
  ASSERT_TRUE(openSessionFile(first->context(), file.c_str()));
  first.reset(); // an aborted request ends the same way: its context is destroyed
  RequestFixture second;
  impatient(second);
  EXPECT_TRUE(openSessionFile(second.context(), file.c_str()));
}

TEST_F(SessionLock, ABadHandleEndsTheRequestWithItsText) {
  RequestFixture request;
  EXPECT_EQ(endingText(request, [&] { lockSessionFile(request.context(), -1); }), "lock: Invalid file handle.");
  // The same request can fail twice here because endingText takes the last exit line of the log.
  EXPECT_EQ(endingText(request, [&] { unlockSessionFile(request.context(), -1); }), "unlock: Invalid file handle.");
}

TEST_F(SessionLock, OnlyExistingRegularFilesAreOpened) {
  RequestFixture request;
  std::filesystem::path missing = file;
  missing += ".missing";
  EXPECT_FALSE(openSessionFile(request.context(), missing.c_str()));
  EXPECT_FALSE(std::filesystem::exists(missing)) << "opening never creates";
  std::filesystem::path fifo = file;
  fifo += ".fifo";
  // No one holds the other end of this FIFO, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(openSessionFile(request.context(), fifo.c_str())) << "and never waits for a writer";
  std::filesystem::remove(fifo);
  EXPECT_EQ(request.context().session->file, -1);
  closeSession(request.context()); // nothing open: nothing happens
}

TEST_F(SessionLock, AnOpenedSessionIsReadThroughItsDescriptor) {
  RequestFixture writer, reader;
  Value root{};
  Tuple *t = newTupleValue(writer.context(), root);
  addField(writer.context(), t, "k", integerValue(3));
  Bytes image = writeImage(writer.context(), root, "app");
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), image.size());

  ASSERT_TRUE(openSessionFile(reader.context(), file.c_str()));
  Value se = nullValue();
  EXPECT_EQ(readSessionFile(reader.context(), reader.context().session->file, se, "app"), SessionRead::Loaded);
  EXPECT_EQ(se.tuple->fields[0].value.integer, 3);
}

} // namespace
