/* Preloaded into zumbreld by the write-fault tests: while the file named by
   KORVEX_FAULT_SWITCH exists, every write to a regular file fails, with EIO
   when the file says "EIO" and ENOSPC otherwise. Sockets, pipes and
   terminals are left alone, so the server can still answer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int faultFor(int fd) {
  const char *path = getenv("KORVEX_FAULT_SWITCH");
  struct stat st;
  if (!path || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int sw = open(path, O_RDONLY | O_CLOEXEC);
  if (sw < 0) return 0;
  char kind[8] = "";
  ssize_t n = read(sw, kind, sizeof kind - 1);
  close(sw);
  return n >= 3 && memcmp(kind, "EIO", 3) == 0 ? EIO : ENOSPC;
}

ssize_t write(int fd, const void *bytes, size_t length) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  int fault = faultFor(fd);
  if (fault) {
    errno = fault;
    return -1;
  }
  return real(fd, bytes, length);
}

ssize_t pwrite(int fd, const void *bytes, size_t length, off_t offset) {
  static ssize_t (*real)(int, const void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  int fault = faultFor(fd);
  if (fault) {
    errno = fault;
    return -1;
  }
  return real(fd, bytes, length, offset);
}

ssize_t writev(int fd, const struct iovec *pieces, int count) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (!real) real = (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
  int fault = faultFor(fd);
  if (fault) {
    errno = fault;
    return -1;
  }
  return real(fd, pieces, count);
}
