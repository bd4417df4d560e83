/* Preloaded into zumbreld by the write-fault tests: while the file named by
   KORVEX_FAULT_SWITCH exists, every write to a regular file fails, with EIO
   when the file says "EIO" and ENOSPC otherwise. Sockets, pipes and
   terminals are left alone, so the server can still answer. The C library's
   streams write through its own internal calls, so streams opened for
   writing are made here, over the write() below. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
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

/* Streams: a stream opened for writing is a cookie stream over the
   descriptor, so that its writes come through write() above. */
static ssize_t cookieRead(void *cookie, char *bytes, size_t length) {
  return read((int)(intptr_t)cookie, bytes, length);
}

static ssize_t cookieWrite(void *cookie, const char *bytes, size_t length) {
  ssize_t n = write((int)(intptr_t)cookie, bytes, length);
  return n < 0 ? 0 : n;
}

static int cookieSeek(void *cookie, off64_t *offset, int whence) {
  off64_t at = lseek64((int)(intptr_t)cookie, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

static int cookieClose(void *cookie) { return close((int)(intptr_t)cookie); }

static FILE *streamOver(int fd, const char *mode) {
  cookie_io_functions_t functions = {cookieRead, cookieWrite, cookieSeek, cookieClose};
  return fopencookie((void *)(intptr_t)fd, mode, functions);
}

static int writes(const char *mode) { return mode[0] != 'r' || strchr(mode, '+') != NULL; }

FILE *fopen(const char *path, const char *mode) {
  static FILE *(*real)(const char *, const char *);
  if (!real) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
  if (!writes(mode)) return real(path, mode);
  int flags = strchr(mode, '+') ? O_RDWR : O_WRONLY;
  if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
  if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
  if (strchr(mode, 'x')) flags |= O_EXCL;
  if (strchr(mode, 'e')) flags |= O_CLOEXEC;
  int fd = open(path, flags, 0666);
  if (fd < 0) return NULL;
  FILE *stream = streamOver(fd, mode);
  if (!stream) close(fd);
  return stream;
}

FILE *fopen64(const char *path, const char *mode) { return fopen(path, mode); }

FILE *fdopen(int fd, const char *mode) {
  static FILE *(*real)(int, const char *);
  if (!real) real = (FILE * (*)(int, const char *)) dlsym(RTLD_NEXT, "fdopen");
  return writes(mode) ? streamOver(fd, mode) : real(fd, mode);
}
