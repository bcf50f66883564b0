// Whether a set-user-ID start can give the tool root at all. When it cannot
// (this process runs with no_new_privs, or the tool's file system is mounted
// nosuid), the tool would start without privilege and could only fail, so
// the person is told in one sentence, naming socket mode, which needs no
// set-user-ID bit.
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Client.h"

namespace {

// The socket unit that serves the tool at toolPath.
void SocketUnitName(const char *toolPath, char *out, size_t size) {
    const char *slash = strrchr(toolPath, '/');
    snprintf(out, size, "tessaline-%s.socket", slash != NULL ? slash + 1 : toolPath);
}

}  // namespace

int CheckSetUIDPossibleForProcess(const char *toolPath) {
    char unit[300];
    if (getuid() == 0) return kExitOK;  // root needs no set-user-ID bit
    SocketUnitName(toolPath, unit, sizeof(unit));
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
        fprintf(stderr,
                "tessaline: this program runs with no_new_privs, so the set-user-ID tool cannot "
                "gain root; use socket mode instead (an administrator enables it with "
                "\"systemctl enable --now %s\").\n",
                unit);
        return kExitToolProblem;
    }
    return kExitOK;
}

int CheckSetUIDPossibleForFile(const char *toolPath) {
    char unit[300];
    struct statvfs info;
    if (getuid() == 0) return kExitOK;
    SocketUnitName(toolPath, unit, sizeof(unit));
    if (statvfs(toolPath, &info) == 0 && (info.f_flag & ST_NOSUID) != 0) {
        fprintf(stderr,
                "tessaline: the tool at %s is on a file system mounted nosuid, so it cannot gain "
                "root; use socket mode instead (an administrator enables it with \"systemctl "
                "enable --now %s\").\n",
                toolPath, unit);
        return kExitToolProblem;
    }
    return kExitOK;
}
