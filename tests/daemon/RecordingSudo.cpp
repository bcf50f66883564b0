// A test double of /usr/bin/sudo for the daemon command's tests, used only
// inside a private mount namespace. Each run appends one record to
// /run/tessaline-test/sudo.log:
//   argv: every argument, one per line, as "arg[i]=..."
//   ids: real, effective and saved user IDs
//   fds: the open descriptor numbers
//   fd0/fd1: what standard input and output are
// and ends with "end". Then, when /run/tessaline-test/sudo-ending exists, it
// ends as that file says ("exit N": with exit code N; "signal N": killed by
// signal N), as a failing or killed sudo would; otherwise, when
// /run/tessaline-test/run-real-sudo exists, it runs
// /run/tessaline-test/real-sudo with the same arguments.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char *const kLog = "/run/tessaline-test/sudo.log";
const char *const kRunRealFlag = "/run/tessaline-test/run-real-sudo";
const char *const kRealSudo = "/run/tessaline-test/real-sudo";
const char *const kEnding = "/run/tessaline-test/sudo-ending";

// Ends the process as kEnding asks; returns when it asks nothing.
void EndAsAsked() {
    FILE *file = fopen(kEnding, "re");
    if (file == NULL) return;
    char how[16] = "";
    int value = 0;
    bool asked = fscanf(file, "%15s %d", how, &value) == 2;
    fclose(file);
    if (asked && strcmp(how, "exit") == 0) _exit(value);
    if (asked && strcmp(how, "signal") == 0) {
        signal(value, SIG_DFL);
        raise(value);
    }
    _exit(99);  // a malformed request must not pass for success
}

std::string LinkTarget(const char *path) {
    char buffer[4096];
    ssize_t got = readlink(path, buffer, sizeof(buffer) - 1);
    if (got < 0) return "(closed)";
    buffer[got] = 0;
    return buffer;
}

}  // namespace

int main(int argc, char *argv[]) {
    // List the descriptors before opening anything of our own.
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir != NULL) {
        int own = dirfd(dir);
        for (struct dirent *entry; (entry = readdir(dir)) != NULL;) {
            if (entry->d_name[0] == '.') continue;
            int fd = atoi(entry->d_name);
            if (fd != own) fds.push_back(fd);
        }
        closedir(dir);
    }
    std::string fd0 = LinkTarget("/proc/self/fd/0");
    std::string fd1 = LinkTarget("/proc/self/fd/1");
    uid_t ruid, euid, suid;
    if (getresuid(&ruid, &euid, &suid) != 0) return 1;

    // Run by a root that owns nothing (in a user namespace) it cannot write
    // the log; it still hands over to the real sudo, whose failure counts.
    FILE *log = fopen(kLog, "ae");
    if (log == NULL && access(kRunRealFlag, F_OK) != 0) return 1;
    if (log != NULL) {
        for (int i = 0; i < argc; i++) fprintf(log, "arg[%d]=%s\n", i, argv[i]);
        fprintf(log, "ids=%u %u %u\nfds=", (unsigned)ruid, (unsigned)euid, (unsigned)suid);
        for (size_t i = 0; i < fds.size(); i++) fprintf(log, "%s%d", i == 0 ? "" : ",", fds[i]);
        fprintf(log, "\nfd0=%s\nfd1=%s\nend\n", fd0.c_str(), fd1.c_str());
        fclose(log);
    }

    EndAsAsked();
    if (access(kRunRealFlag, F_OK) == 0) {
        execv(kRealSudo, argv);
        return 127;
    }
    return 0;
}
