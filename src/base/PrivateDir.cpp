#include "base/PrivateDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/RunFiles.h"

int makePrivateDir(const char* path) {
    if (makeCreatedDir(path, 0700)) return 0;
    if (errno != EEXIST) return errno;
    // O_NOFOLLOW makes a symbolic link fail here instead of being followed;
    // checking the opened descriptor leaves no gap between check and use of
    // what the name pointed at.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (S_ISLNK(st.st_mode)) return ELOOP;
            if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        }
        return err;
    }
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) != 0)
        result = errno;
    else if (!S_ISDIR(st.st_mode))
        result = ENOTDIR;
    else if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        result = EPERM;
    close(fd);
    return result;
}
