/* Preloaded into camavg by tests: reads of one file fail with EIO after a given byte.
 * CAMAVG_TEST_FAILING_READ="NAME:OFFSET" names the file by the end of its path. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int failing_fd = -1;
static long long position = 0;

static int matches(const char* path) {
    const char* wanted = getenv("CAMAVG_TEST_FAILING_READ");
    if (wanted == NULL || path == NULL) return 0;
    const char* colon = strrchr(wanted, ':');
    if (colon == NULL) return 0;
    const size_t name = (size_t)(colon - wanted);
    const size_t length = strlen(path);
    return length >= name && memcmp(path + length - name, wanted, name) == 0;
}

static long long fail_after(void) {
    return atoll(strrchr(getenv("CAMAVG_TEST_FAILING_READ"), ':') + 1);
}

static int noted(const char* path, int fd) {
    if (fd >= 0 && matches(path)) {
        failing_fd = fd;
        position = 0;
    }
    return fd;
}

int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...) = NULL;
    if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    return noted(path, real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...) = NULL;
    if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = (mode_t)va_arg(args, int);
    va_end(args);
    return noted(path, real(path, flags, mode));
}

ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*real)(int, void*, size_t) = NULL;
    if (real == NULL) real = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    if (fd != failing_fd) return real(fd, buffer, count);
    const long long left = fail_after() - position;
    if (left <= 0) {
        errno = EIO;
        return -1;
    }
    if ((long long)count > left) count = (size_t)left;
    const ssize_t n = real(fd, buffer, count);
    if (n > 0) position += n;
    return n;
}

int close(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (fd == failing_fd) failing_fd = -1;
    return real(fd);
}
