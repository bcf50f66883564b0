// status: whether a daemon is loaded, for any user and without a password.
// It reads the daemon's label from its description (readable by all) and
// asks launchctl, whose "list LABEL" needs no privilege; the helper tool and
// the authorization are not involved.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "Client.h"
#include "CoreFoundation.h"
#include "SystemCalls.h"
#include "TrelCFQ.h"

extern char **environ;

namespace {

const char *const kLaunchctl = "/bin/launchctl";
const int kLaunchctlNotLoaded = 6;  // launchctl's exit code for a job it does not know

// The Label of the description at path; false (with the sentence printed)
// when it cannot be read.
bool CopyLabel(const std::string &path, const char *name, std::string *label) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, (const UInt8 *)path.c_str(), (CFIndex)path.size(), false);
    CFPropertyListRef plist = NULL;
    CFTypeRef value = NULL;
    char *text = NULL;
    bool ok = false;

    if (access(path.c_str(), F_OK) != 0) {
        fprintf(stderr, "tessaline: there is no daemon description %s: check the name.\n",
                path.c_str());
    } else if (url == NULL ||
               CFQPropertyListCreateFromXMLCFURL(url, kCFPropertyListImmutable, &plist) != noErr ||
               CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        fprintf(stderr, "tessaline: the description %s could not be read as a property list.\n",
                path.c_str());
    } else {
        value = CFDictionaryGetValue((CFDictionaryRef)plist, CFSTR("Label"));
        if (value != NULL && CFGetTypeID(value) == CFStringGetTypeID() &&
            CFQStringCopyCString((CFStringRef)value, kCFStringEncodingUTF8, &text) == noErr) {
            *label = text;
            ok = true;
        } else {
            fprintf(stderr, "tessaline: the description of %s has no Label.\n", name);
        }
    }
    free(text);
    CFQRelease(plist);
    CFQRelease(url);
    return ok;
}

// The whole content of an in-memory file.
bool ReadMemoryFile(int fd, std::string *text) {
    struct stat info;
    if (fstat(fd, &info) != 0 || lseek(fd, 0, SEEK_SET) != 0) return false;
    text->resize((size_t)info.st_size);
    return SysReadFully(fd, text->data(), text->size(), NULL) == noErr;
}

// Runs "launchctl list LABEL": its exit code (or -1), its standard output and
// its standard error, each kept in an in-memory file and read once launchctl
// has ended.
int AskLaunchctl(const std::string &label, std::string *output, std::string *errors) {
    int outputFD = memfd_create("tessaline-launchctl-list", MFD_CLOEXEC);
    int errorFD = memfd_create("tessaline-launchctl-errors", MFD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    pid_t pid = -1;
    int status = 0;
    int result = -1;
    const char *argv[] = {kLaunchctl, "list", label.c_str(), NULL};

    if (outputFD < 0 || errorFD < 0) {
        if (outputFD >= 0) SysCloseOwned(&outputFD);
        if (errorFD >= 0) SysCloseOwned(&errorFD);
        return -1;
    }
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outputFD, 1);
    posix_spawn_file_actions_adddup2(&actions, errorFD, 2);
    if (posix_spawn(&pid, kLaunchctl, &actions, NULL, (char *const *)argv, environ) == 0) {
        pid_t waited;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == pid && WIFEXITED(status)) result = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (result >= 0 && (!ReadMemoryFile(outputFD, output) || !ReadMemoryFile(errorFD, errors))) {
        result = -1;
    }
    SysCloseOwned(&outputFD);
    SysCloseOwned(&errorFD);
    return result;
}

}  // namespace

int RunStatus(const ClientOptions *options, const char *name) {
    std::string label;
    std::string output;
    (void)options;

    if (!IsDaemonName(name)) {
        fprintf(stderr, "tessaline: the daemon name may not be empty or contain '/'.\n");
        return kExitUsage;
    }
    std::string path = std::string("/Library/LaunchDaemons/") + name + ".plist";
    if (!CopyLabel(path, name, &label)) return kExitFailed;
    std::string errors;
    int exitCode = AskLaunchctl(label, &output, &errors);
    // Its "not loaded" line would repeat what the client says.
    if (exitCode == kLaunchctlNotLoaded) {
        printf("%s is not loaded\n", name);
        return kExitNotLoaded;
    }
    // "PID<TAB>Status<TAB>Label" after the heading; PID "-" when it has ended.
    size_t line = output.find("\t" + label + "\n");
    if (exitCode != 0 || line == std::string::npos) {
        // launchctl's reason (a damaged record, say) first, then ours.
        fputs(errors.c_str(), stderr);
        fprintf(stderr, "tessaline: could not ask %s whether %s is loaded (exit code %d).\n",
                kLaunchctl, name, exitCode);
        return kExitFailed;
    }
    size_t start = output.rfind('\n', line);
    std::string pid = output.substr(start + 1, output.find('\t', start + 1) - start - 1);
    if (pid == "-") {
        printf("%s is loaded, but its process has ended\n", name);
    } else {
        printf("%s is loaded (process %s)\n", name, pid.c_str());
    }
    return kExitOK;
}
