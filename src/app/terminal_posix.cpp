#include <fcntl.h>
#include <unistd.h>

#include "terminal.h"

bool stderr_erases_lines() {
    return true;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}
