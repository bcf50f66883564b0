// Test program started through AuthorizationExecuteWithPrivileges (or run
// directly): reports on standard error what it inherited, each line starting
// with "child:". When its standard input is a socket it waits for one line
// there and answers "ack:<line>" on its standard output.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Authorization.h"

namespace {

const char *Kind(int fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) return "closed";
    if (S_ISSOCK(info.st_mode)) {
        int type = 0;
        socklen_t length = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
            return "stream-socket";
        }
        return "socket";
    }
    if (S_ISCHR(info.st_mode) && major(info.st_rdev) == 1 && minor(info.st_rdev) == 3) {
        return "null";
    }
    return "other";
}

}  // namespace

int main(int argc, char **argv) {
    // First, while the effective user ID and environment are as started.
    char saved[128] = "";
    const char *variable = getenv("TESSALINE_AUTHORIZATION_REFERENCE");
    if (variable != NULL) snprintf(saved, sizeof(saved), "%s", variable);
    AuthorizationRef auth = NULL;
    OSStatus privref = AuthorizationCopyPrivilegedReference(&auth, 0);
    OSStatus rights = 1;
    if (privref == 0) {
        AuthorizationItem item = {"com.corvane.hsq.Tessaline.TrelSecurity.TestTool", 0, NULL, 0};
        AuthorizationRights set = {1, &item};
        rights = AuthorizationCopyRights(auth, &set, NULL, 0, NULL);
    }
    // One shot: the same variable again finds no record.
    if (saved[0] != '\0') setenv("TESSALINE_AUTHORIZATION_REFERENCE", saved, 1);
    AuthorizationRef again = NULL;
    OSStatus privref2 = AuthorizationCopyPrivilegedReference(&again, 0);

    uid_t r, e, s;
    gid_t rg, eg, sg;
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    char fds[512] = "";
    DIR *dir = opendir("/proc/self/fd");
    int own = dir != NULL ? dirfd(dir) : -1;
    struct dirent *entry;
    while (dir != NULL && (entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
        strncat(fds, entry->d_name, sizeof(fds) - strlen(fds) - 2);
        strcat(fds, ",");
    }
    if (dir != NULL) closedir(dir);
    fprintf(stderr, "child:ids=%d,%d,%d\n", (int)r, (int)e, (int)s);
    fprintf(stderr, "child:ppid=%d\n", (int)getppid());
    fprintf(stderr, "child:argc=%d\n", argc);
    for (int i = 0; i < argc; i++) fprintf(stderr, "child:arg%d=[%s]\n", i, argv[i]);
    fprintf(stderr, "child:fds=%s\n", fds);
    fprintf(stderr, "child:stdin=%s\n", Kind(0));
    fprintf(stderr, "child:stdout=%s\n", Kind(1));
    fprintf(stderr, "child:privref=%d\n", (int)privref);
    fprintf(stderr, "child:rights=%d\n", (int)rights);
    fprintf(stderr, "child:privref2=%d\n", (int)privref2);
    fprintf(stderr, "child:variable=%s\n",
            getenv("TESSALINE_AUTHORIZATION_REFERENCE") == NULL ? "gone" : "present");
    if (strcmp(Kind(0), "stream-socket") == 0) {
        char line[64];
        if (fgets(line, sizeof(line), stdin) != NULL) {
            line[strcspn(line, "\n")] = '\0';
            printf("ack:%s\n", line);
            fflush(stdout);
        }
    }
    if (auth != NULL) AuthorizationFree(auth, 0);
    return 0;
}
