// Programs that a test runs as another user must be reachable by that user,
// but the checkout may sit under a folder only its owner can enter (root's
// home is mode 0700). ReachableProgram copies a built program, once per test
// process, into a world-traversable folder under /tmp that is removed when
// the process exits, and returns the copy's path.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

namespace reachable_detail {

inline std::string &Folder() {
    static std::string folder;
    return folder;
}

}  // namespace reachable_detail

inline std::string ReachableProgram(const std::string &path) {
    static std::map<std::string, std::string> copies;
    static pid_t owner = 0;
    auto known = copies.find(path);
    if (known != copies.end()) return known->second;
    std::string &folder = reachable_detail::Folder();
    if (folder.empty()) {
        char templ[] = "/tmp/tessaline-programs-XXXXXX";
        if (mkdtemp(templ) == NULL || chmod(templ, 0755) != 0) return path;
        folder = templ;
        owner = getpid();
        // Only the process that made the folder removes it: forked children
        // that leave through exit() must not.
        atexit([] {
            if (getpid() != owner) return;
            nftw(
                reachable_detail::Folder().c_str(),
                [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
    }
    std::string copy = folder + "/" + std::to_string(copies.size()) + "-" +
                       path.substr(path.find_last_of('/') + 1);
    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool copied = in >= 0 && out >= 0;
    char buffer[65536];
    ssize_t got;
    while (copied && (got = read(in, buffer, sizeof(buffer))) > 0) {
        copied = write(out, buffer, (size_t)got) == got;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!copied) return path;
    copies[path] = copy;
    return copy;
}
