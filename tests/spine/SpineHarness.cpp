/*
 * Runs a program in a child process for a test, captures what it does, and supplies helpers to
 * build its input and inspect its reply. RunTool wires the child's standard descriptors, sends the
 * input, reads the reply until end of file, reaps the child, and leaves everything in a
 * ToolResult. The framing helpers turn dictionaries into length-prefixed bytes that can serve as
 * input, while the getters read fields back and report absent or wrongly typed values as markers
 * instead of crashing. The rest produces authorization forms, lists open descriptors and switches
 * user identity.
 */
#include "SpineHarness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Authorization.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"

// Rewinds first because the writer leaves the offset at the end. A read error ends the loop and
// returns what was gathered so far; only an interrupted read is retried.
static std::string ReadAll(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t count;

    lseek(fd, 0, SEEK_SET);
    while ((count = read(fd, buffer, sizeof(buffer))) != 0) {
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        text.append(buffer, (size_t)count);
    }
    return text;
}

// The numbers in the descriptors vector are plain copies taken from the response, so use them only
// while this object lives.
ToolResult::~ToolResult() {
    TrelSecReleaseResponseAndDescriptors(response);
}

// Gives -1 when the tool did not exit normally, a value no real exit status (0 to 255) can take.
int ToolResult::ExitCode() const {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}
bool ToolResult::Signaled() const {
    return WIFSIGNALED(waitStatus);
}

// Returns void and fills an out parameter because the ASSERT macros can only return from a void
// function. Setup failures in the child show up as exit codes 120 (dup2), 121 (execve) and 122
// (controlling terminal).
void RunTool(const ToolRun &run, ToolResult *result) {
    int pair[2] = {-1, -1};
    // A memory file takes any amount of error output without a reader, so the tool cannot block on
    // stderr while the parent is busy with the socket.
    int errFD = memfd_create("stderr", MFD_CLOEXEC);
    int inFD = -1;
    pid_t pid;
    std::vector<std::string> argStorage;
    std::vector<char *> argv;
    std::vector<char *> envp;

    ASSERT_GE(errFD, 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (run.inputFromFile) {
        inFD = memfd_create("stdin", MFD_CLOEXEC);
        ASSERT_GE(inFD, 0);
        ASSERT_EQ(write(inFD, run.input.data(), run.input.size()), (ssize_t)run.input.size());
        ASSERT_EQ(lseek(inFD, 0, SEEK_SET), 0);
    } else if (run.peerGoneBeforeStart) {
        // The bytes are queued before the close, so the tool can still read them and then sees end
        // of file. Setting pair[0] to -1 makes the parent skip all later socket work, leaving the
        // response and raw output unfilled.
        ASSERT_EQ(send(pair[0], run.input.data(), run.input.size(), MSG_NOSIGNAL),
                  (ssize_t)run.input.size());
        close(pair[0]);
        pair[0] = -1;
    }

    argStorage.push_back(run.path);
    for (const std::string &arg : run.arguments) argStorage.push_back(arg);
    // Pointers are taken only after argStorage is complete, since a later push_back could
    // reallocate it and leave them dangling. With emptyArgumentVector set, argv holds just the
    // terminating NULL.
    if (!run.emptyArgumentVector) {
        for (std::string &arg : argStorage) argv.push_back(arg.data());
    }
    argv.push_back(NULL);
    std::vector<std::string> envStorage = run.environment;
    for (std::string &entry : envStorage) envp.push_back(entry.data());
    envp.push_back(NULL);

    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Descriptors 0, 1, 2 for the tool; everything else is close-on-exec
        // unless childSetup opens it on purpose.
        if (dup2(inFD >= 0 ? inFD : pair[1], 0) < 0 || dup2(pair[1], 1) < 0 || dup2(errFD, 2) < 0) {
            _exit(120);
        }
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, hence setsid
        // first. This must precede close_range, which closes the terminal descriptor too.
        if (run.controllingTerminal >= 0 &&
            (setsid() < 0 || ioctl(run.controllingTerminal, TIOCSCTTY, 0) != 0)) {
            _exit(122);
        }
        // Only what the test means the tool to inherit.
        close_range(3, ~0U, 0);
        // Runs after the sweep, so descriptors it opens can reach the tool, but any the parent
        // held above 2 are already gone.
        if (run.childSetup) run.childSetup();
        execve(run.path.c_str(), argv.data(), envp.data());
        _exit(121);
    }
    // While the parent kept its copy of the tool's end, the receive loop below would never see end
    // of file.
    close(pair[1]);
    result->pid = pid;

    if (pair[0] >= 0 && !run.inputFromFile) {
        // The tool may exit without reading: a failed send is part of the test.
        (void)send(pair[0], run.input.data(), run.input.size(), MSG_NOSIGNAL);
    }
    if (pair[0] >= 0) {
        // Closes only the sending direction: a tool reading the socket gets end of file, yet its
        // reply can still come back.
        shutdown(pair[0], SHUT_WR);
        if (run.readResponse) {
            result->responseErr = CopyDictionaryTranslatingDescriptors(pair[0], &result->response);
            if (result->responseErr == 0) {
                CFTypeRef array =
                    CFDictionaryGetValue(result->response, kTrelSecFileDescriptorsKey);
                if (array != NULL) {
                    for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)array); i++) {
                        int fd = -1;
                        CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex((CFArrayRef)array, i),
                                         kCFNumberIntType, &fd);
                        result->descriptors.push_back(fd);
                    }
                }
            }
        }
        char buffer[65536];
        ssize_t count;
        // Collects whatever follows the parsed response, or the whole output when readResponse is
        // false. Draining before waitpid keeps a tool with much output from blocking on a full
        // socket.
        while ((count = recv(pair[0], buffer, sizeof(buffer), 0)) != 0) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) break;
            result->rawOutput.append(buffer, (size_t)count);
        }
        close(pair[0]);
    }
    while (waitpid(pid, &result->waitStatus, 0) < 0 && errno == EINTR) {
    }
    result->standardError = ReadAll(errFD);
    close(errFD);
    if (inFD >= 0) {
        // The child's descriptor 0 shares this file offset, so it shows how far the tool read: 4
        // if it took 4 bytes of a 10-byte input.
        result->inputConsumed = lseek(inFD, 0, SEEK_CUR);
        close(inFD);
    }
}

// The prefix counts the body only: "abc" becomes 7 bytes, a length of 3 followed by the text.
std::string FrameBytes(const std::string &body) {
    int32_t length = (int32_t)body.size();  // native byte order
    std::string framed((const char *)&length, 4);
    return framed + body;
}

std::string FrameDictionary(CFDictionaryRef dict) {
    CFDataRef data = CFPropertyListCreateXMLData(NULL, dict);
    EXPECT_NE(data, nullptr);
    if (data == NULL) return std::string();
    std::string body((const char *)CFDataGetBytePtr(data), (size_t)CFDataGetLength(data));
    CFRelease(data);
    return FrameBytes(body);
}

CFNumberRef CreateNumber(int value) {
    return CFNumberCreate(NULL, kCFNumberIntType, &value);
}

// Takes over one reference to each value, so callers pass freshly created objects and must not
// release them afterwards. The caller owns the returned dictionary; a repeated key keeps its last
// value.
CFDictionaryRef CreateRequest(const std::vector<std::pair<std::string, CFTypeRef>> &entries) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    for (const auto &entry : entries) {
        CFStringRef key =
            CFStringCreateWithCString(NULL, entry.first.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(dict, key, entry.second);
        CFRelease(key);
        CFRelease(entry.second);
    }
    return dict;
}

// The result is borrowed from the dictionary and must not be released.
static CFTypeRef Get(CFDictionaryRef dict, const char *key) {
    if (dict == NULL) return NULL;
    CFStringRef keyString = CFStringCreateWithCString(NULL, key, kCFStringEncodingUTF8);
    CFTypeRef value = CFDictionaryGetValue(dict, keyString);
    CFRelease(keyString);
    return value;
}

static std::string StringOf(CFTypeRef value) {
    char buffer[8192];
    if (value == NULL || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
    if (!CFStringGetCString((CFStringRef)value, buffer, sizeof(buffer), kCFStringEncodingUTF8)) {
        return "<long>";
    }
    return buffer;
}

int GetInt(CFDictionaryRef dict, const char *key, int missing) {
    CFTypeRef value = Get(dict, key);
    int number = missing;
    if (value != NULL && CFGetTypeID(value) == CFNumberGetTypeID()) {
        CFNumberGetValue((CFNumberRef)value, kCFNumberIntType, &number);
    }
    return number;
}

std::string GetString(CFDictionaryRef dict, const char *key) {
    return StringOf(Get(dict, key));
}

// A missing key, a non-array and an empty array all give an empty vector.
std::vector<int> GetIntArray(CFDictionaryRef dict, const char *key) {
    std::vector<int> numbers;
    CFTypeRef value = Get(dict, key);
    if (value == NULL || CFGetTypeID(value) != CFArrayGetTypeID()) return numbers;
    for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)value); i++) {
        // Stays as a visible marker if the conversion stores nothing, so positions still match the
        // array.
        int number = -99999;
        CFNumberGetValue((CFNumberRef)CFArrayGetValueAtIndex((CFArrayRef)value, i),
                         kCFNumberIntType, &number);
        numbers.push_back(number);
    }
    return numbers;
}

std::vector<std::string> GetStringArray(CFDictionaryRef dict, const char *key) {
    std::vector<std::string> strings;
    CFTypeRef value = Get(dict, key);
    if (value == NULL || CFGetTypeID(value) != CFArrayGetTypeID()) return strings;
    for (CFIndex i = 0; i < CFArrayGetCount((CFArrayRef)value); i++) {
        strings.push_back(StringOf(CFArrayGetValueAtIndex((CFArrayRef)value, i)));
    }
    return strings;
}

std::string GetDictString(CFDictionaryRef dict, const char *key, const char *subKey) {
    CFTypeRef value = Get(dict, key);
    if (value == NULL || CFGetTypeID(value) != CFDictionaryGetTypeID()) return "<none>";
    return GetString((CFDictionaryRef)value, subKey);
}

std::string MakeExternalForm() {
    AuthorizationRef auth = NULL;
    AuthorizationExternalForm form;
    memset(&form, 0, sizeof(form));
    EXPECT_EQ(AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth), 0);
    if (auth != NULL) {
        EXPECT_EQ(AuthorizationMakeExternalForm(auth, &form), 0);
        EXPECT_EQ(AuthorizationFree(auth, kAuthorizationFlagDefaults), 0);
    }
    // The explicit size keeps zero bytes inside the form, which a C string constructor would cut
    // at.
    return std::string(form.bytes, sizeof(form.bytes));
}

std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return fds;
    int self = dirfd(dir);
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        // Leaves out the descriptor opened for this listing, which is closed again before the
        // return. The sorted result lets two snapshots be compared directly.
        if (fd != self) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Resolves a sibling of the running executable: from /b/tests/run, "tool" gives /b/tests/tool. If
// the link cannot be read, the bare name comes back.
std::string BuiltProgram(const char *name) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return name;
    // readlink adds no terminator, which is why one byte of the buffer was held back.
    self[length] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/') + 1) + name;
}

// Works in a forked child so that the identity change, which cannot be undone, never touches the
// test process. Returns an empty string unless a complete form arrives.
std::string MakeExternalFormAs(uid_t uid, gid_t gid) {
    int pipeFDs[2];
    std::string form;
    if (pipe(pipeFDs) != 0) return form;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFDs[0]);
        AuthorizationRef auth = NULL;
        AuthorizationExternalForm ext;
        // Groups and gid go before the uid, because giving up root first would take away the right
        // to change them.
        if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0 ||
            AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth) != 0 ||
            AuthorizationMakeExternalForm(auth, &ext) != 0 ||
            write(pipeFDs[1], ext.bytes, sizeof(ext.bytes)) != (ssize_t)sizeof(ext.bytes)) {
            _exit(1);
        }
        _exit(0);
    }
    // Without this close, a child that fails before writing would leave the read below waiting
    // forever.
    close(pipeFDs[1]);
    char buffer[sizeof(AuthorizationExternalForm)];
    ssize_t count = read(pipeFDs[0], buffer, sizeof(buffer));
    close(pipeFDs[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(count, (ssize_t)sizeof(buffer));
    if (count == (ssize_t)sizeof(buffer)) form.assign(buffer, sizeof(buffer));
    return form;
}

// On false, uid and gid are left untouched.
bool TestUser(uid_t *uid, gid_t *gid) {
    struct passwd *pw = getpwnam("tessaline-spine");
    if (pw == NULL) {
        // Made only by scripts/setup-tests.sh, inside the test namespace: a
        // test never adds a user to the host's database.
        fprintf(stderr,
                "no user tessaline-spine: run the tests through "
                "scripts/test-namespace.sh and scripts/setup-tests.sh\n");
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

// Ends the calling process with 123 on failure, so it belongs in a child; the code differs from
// RunTool's own 120 to 122.
void BecomeUser(uid_t uid, gid_t gid) {
    if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
        _exit(123);
    }
}
