// The file cache: an unchanged file comes from memory, any change of the
// file under the name is seen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/file_cache.h"

namespace {

namespace fs = std::filesystem;

class FileCache : public ::testing::Test {
protected:
  fs::path dir = fs::temp_directory_path() / ("korvex-file-cache-" + std::to_string(getpid()));
  fs::path file = dir / "page.kvc";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
  // Sets the modification time to a fixed second.
  static void setTime(const fs::path &path, time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string read() {
    CachedFileBytes f = cachedFileBytes(file.c_str());
    return f.bytes ? *f.bytes : "(none)";
  }
};

TEST_F(FileCache, UnchangedFileIsNotReadAgain) {
  write(file, "first");
  setTime(file, 1000000);
  CachedFileBytes a = cachedFileBytes(file.c_str());
  CachedFileBytes b = cachedFileBytes(file.c_str());
  ASSERT_TRUE(a.bytes);
  EXPECT_EQ(*a.bytes, "first");
  EXPECT_EQ(a.bytes.get(), b.bytes.get());
}

TEST_F(FileCache, EveryChangeUnderTheNameIsSeen) {
  write(file, "first");
  setTime(file, 1000000);
  EXPECT_EQ(read(), "first");
  // the same size written in place with a later time
  write(file, "other");
  setTime(file, 1000001);
  EXPECT_EQ(read(), "other");
  // another size, the same time
  write(file, "longer text");
  setTime(file, 1000001);
  EXPECT_EQ(read(), "longer text");
  // replaced by another file of the same size and time: another inode
  fs::path next = dir / "next.kvc";
  write(next, "LONGER TEXT");
  setTime(next, 1000001);
  fs::rename(next, file);
  EXPECT_EQ(read(), "LONGER TEXT");
  // gone
  fs::remove(file);
  EXPECT_EQ(read(), "(none)");
  EXPECT_FALSE(cachedFileBytes(file.c_str()).regular);
}

// A file rewritten in place at once keeps its inode and may keep its size
// and time: it is not kept until it has settled.
TEST_F(FileCache, FreshFileRewrittenInPlaceIsSeen) {
  for (const char *text : {"aaaa", "bbbb", "cccc"}) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text, 4, 0), 4);
    ::close(fd);
    EXPECT_EQ(read(), text);
  }
}

TEST_F(FileCache, OnlyRegularFilesAreRead) {
  EXPECT_FALSE(cachedFileBytes(dir.c_str()).regular);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  CachedFileBytes fifo = cachedFileBytes(file.c_str());
  EXPECT_FALSE(fifo.regular);
  EXPECT_FALSE(fifo.bytes);
}

} // namespace
