// A temporary folder tree for tests, removed with everything in it, and
// small file helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The mode applies only when the call creates the file, and the umask still trims it; an existing
// file keeps its mode and loses its old contents.
inline void WriteFileAt(const std::string &path, const std::string &contents, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
    close(fd);
}

// The folder is <base>/tessaline-<area>-XXXXXX (base /tmp unless given: a
// program that is to run as root needs a base that only root can write).
struct TempTree {
    std::string root;
    explicit TempTree(const std::string &area, const std::string &base = "/tmp") {
        std::string templ = base + "/tessaline-" + area + "-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so the real name is known only after
        // the call and root is set from it.
        EXPECT_NE(mkdtemp(templ.data()), nullptr);
        root = templ;
    }
    // FTW_DEPTH visits a folder after its contents, so remove() finds it empty; FTW_PHYS does not
    // follow symbolic links, so a link goes and its target stays.
    ~TempTree() {
        nftw(
            root.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    std::string Path(const std::string &relative) const { return root + "/" + relative; }
    // mkdir -p below root; returns the full path.
    std::string MakeDirs(const std::string &relative, mode_t mode = 0755) const {
        std::string path = root;
        size_t start = 0;
        // Empty parts are skipped: "a//b/" makes root/a, finds nothing between the two slashes,
        // makes root/a/b and stops at the end. The mkdir result is not looked at, so folders that
        // already exist are fine.
        while (start < relative.size()) {
            size_t slash = relative.find('/', start);
            if (slash == std::string::npos) slash = relative.size();
            if (slash > start) {
                path.append(1, '/').append(relative, start, slash - start);
                mkdir(path.c_str(), mode);
            }
            start = slash + 1;
        }
        return path;
    }
    void WriteFile(const std::string &relative, const std::string &contents) const {
        WriteFileAt(Path(relative), contents);
    }
};

// A file that cannot be opened gives "<missing>", which a test can tell from an empty file's "".
inline std::string ReadFileAt(const std::string &path) {
    std::string contents;
    FILE *f = fopen(path.c_str(), "r");
    if (f == NULL) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) contents.append(buf, n);
    fclose(f);
    return contents;
}

// Names come in readdir order, which is not sorted. A folder that cannot be opened gives an empty
// list, just like an empty folder.
inline std::vector<std::string> ListFolder(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == NULL) return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}
