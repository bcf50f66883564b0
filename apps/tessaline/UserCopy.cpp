// A per-user copy of the tool that this run installed and could not repair
// (the repair was refused, cancelled or failed) is useless: it is removed,
// with every folder this run made for it, so a refused run leaves nothing
// behind. A folder that existed before the run is never removed.
#include <dirent.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Client.h"
#include "CoreServices.h"

namespace {

const char *const kSubFolder = "/Tessaline";
const char *const kToolName = "/QuarnHelperTool";

bool Exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

std::string Parent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string ListNames(const std::string &folder) {
    std::string names = "\n";
    DIR *dir = opendir(folder.c_str());
    for (struct dirent *entry; dir != NULL && (entry = readdir(dir)) != NULL;) {
        names += std::string(entry->d_name) + "\n";
    }
    if (dir != NULL) closedir(dir);
    return names;
}

}  // namespace

void TakeUserCopySnapshot(UserCopySnapshot *snapshot) {
    FSRef folder;
    UInt8 path[1024];
    struct passwd *user = getpwuid(getuid());

    *snapshot = UserCopySnapshot{true, false, "", "", "", false};
    if (user != NULL && user->pw_dir != NULL) snapshot->home = user->pw_dir;
    if (FSFindFolder(kUserDomain, kApplicationSupportFolderType, kDontCreateFolder, &folder) ==
            noErr &&
        FSRefMakePath(&folder, path, sizeof(path)) == noErr) {
        snapshot->appSupport = (const char *)path;
        snapshot->subFolderExisted = Exists(snapshot->appSupport + kSubFolder);
        snapshot->toolExisted = Exists(snapshot->appSupport + kSubFolder + kToolName);
    } else if (!snapshot->home.empty()) {
        // The install will make the application-support folder and perhaps
        // folders above it; the home folder's entries tell which were there.
        snapshot->homeEntriesBefore = ListNames(snapshot->home);
    }
}

bool IsValidToolCopy(const char *path) {
    struct stat info;
    return lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           (info.st_mode & 07777) == 04555;
}

bool RemoveUnrepairedUserCopy(const UserCopySnapshot *snapshot, const char *toolPath) {
    std::string tool = toolPath;
    std::string subFolder = Parent(tool);
    if (!snapshot->taken || IsValidToolCopy(toolPath)) return false;
    // Only the per-user copy is ever installed unrepaired.
    if (tool.size() <= strlen(kSubFolder) + strlen(kToolName) ||
        tool.compare(tool.size() - strlen(kToolName), std::string::npos, kToolName) != 0 ||
        !subFolder.ends_with(kSubFolder)) {
        return false;
    }
    if (!snapshot->appSupport.empty() && tool != snapshot->appSupport + kSubFolder + kToolName) {
        return false;
    }
    if (unlink(toolPath) != 0) return false;
    if (!snapshot->subFolderExisted) (void)rmdir(subFolder.c_str());
    if (snapshot->appSupport.empty() && !snapshot->home.empty()) {
        // The application-support folder did not exist: this run made it. The
        // folders between it and the home folder were made too when the
        // topmost of them (a direct entry of the home folder) was not there.
        const std::string &home = snapshot->home;
        std::string appSupport = Parent(subFolder);
        std::string topmost = appSupport;
        while (Parent(topmost).size() > home.size() && Parent(topmost) != home) {
            topmost = Parent(topmost);
        }
        // Built by append: GCC 12 at -O3 misreads `"\n" + std::string` as an
        // overlapping copy (-Wrestrict).
        bool madeAll = Parent(topmost) == home;
        if (madeAll) {
            std::string entry(1, '\n');
            entry.append(topmost, home.size() + 1, std::string::npos).push_back('\n');
            madeAll = snapshot->homeEntriesBefore.find(entry) == std::string::npos;
        }
        for (std::string folder = appSupport;
             rmdir(folder.c_str()) == 0 && madeAll && folder != topmost; folder = Parent(folder)) {
        }
    }
    return true;
}
