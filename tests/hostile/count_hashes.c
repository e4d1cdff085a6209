/* Preloaded into the programs by guess_test.py: counts the password hashes a
 * request computes, one byte appended to $PALAVER_TEST_HASH_LOG per call, and
 * hands each call on to libcrypt unchanged. The path is taken before main, so
 * a program that trims its environment still counts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char log_path[4096];

__attribute__((constructor)) static void take_path(void) {
  const char* p = getenv("PALAVER_TEST_HASH_LOG");
  if (p && strlen(p) < sizeof log_path) strcpy(log_path, p);
}

static void count(void) {
  if (!log_path[0]) return;
  int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!write(fd, "h", 1);
  close(fd);
}

char* crypt_rn(const char* phrase, const char* setting, void* data, int size) {
  static char* (*real)(const char*, const char*, void*, int);
  if (!real) real = (char* (*)(const char*, const char*, void*, int))dlsym(RTLD_NEXT, "crypt_rn");
  count();
  return real(phrase, setting, data, size);
}

char* crypt_r(const char* phrase, const char* setting, void* data) {
  static char* (*real)(const char*, const char*, void*);
  if (!real) real = (char* (*)(const char*, const char*, void*))dlsym(RTLD_NEXT, "crypt_r");
  count();
  return real(phrase, setting, data);
}

char* crypt(const char* phrase, const char* setting) {
  static char* (*real)(const char*, const char*);
  if (!real) real = (char* (*)(const char*, const char*))dlsym(RTLD_NEXT, "crypt");
  count();
  return real(phrase, setting);
}
