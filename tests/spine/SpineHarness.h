// Runs a tool program as its own process over a real socket pair, the way a
// client would, without the client module: the tests drive every byte.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreFoundation.h"
#include "Status.h"

struct ToolRun {
    std::string path;                      // the program to exec
    std::vector<std::string> arguments;    // after argv[0] (argv[0] is path)
    bool emptyArgumentVector = false;      // exec with argv = { NULL }
    std::vector<std::string> environment;  // the whole environment
    std::string input;                     // written to the tool's input, then shut down
    bool inputFromFile = false;            // descriptor 0 is a file holding input (its offset
                                           // afterwards tells how much was read)
    bool peerGoneBeforeStart = false;      // input queued, our end closed before exec
    bool readResponse = true;              // read a framed response and its descriptors
    int controllingTerminal = -1;          // a terminal the tool's new session gets
    std::function<void()> childSetup;      // runs in the child just before exec
};

struct ToolResult {
    pid_t pid = -1;
    int waitStatus = -1;
    std::string standardError;
    std::string rawOutput;            // bytes after the response (all bytes without readResponse)
    OSStatus responseErr = -1;        // Status of reading the response
    CFDictionaryRef response = NULL;  // owned; released by ~ToolResult (descriptors closed)
    std::vector<int> descriptors;     // received, now ours
    off_t inputConsumed = -1;         // with inputFromFile
    ToolResult() = default;
    ToolResult(const ToolResult &) = delete;
    ToolResult &operator=(const ToolResult &) = delete;
    ~ToolResult();
    int ExitCode() const;
    bool Signaled() const;
};

void RunTool(const ToolRun &run, ToolResult *result);

// Helpers over property lists for the tests.
std::string FrameDictionary(CFDictionaryRef dict);  // 4-byte length + XML
std::string FrameBytes(const std::string &body);
CFDictionaryRef CreateRequest(const std::vector<std::pair<std::string, CFTypeRef>> &entries);
CFNumberRef CreateNumber(int value);
int GetInt(CFDictionaryRef dict, const char *key, int missing = -99999);
std::string GetString(CFDictionaryRef dict, const char *key);
std::vector<int> GetIntArray(CFDictionaryRef dict, const char *key);
std::vector<std::string> GetStringArray(CFDictionaryRef dict, const char *key);
std::string GetDictString(CFDictionaryRef dict, const char *key, const char *subKey);

// A valid authorization external form made by this process (empty rights).
std::string MakeExternalForm();
// The same, made by a child process running as uid/gid.
std::string MakeExternalFormAs(uid_t uid, gid_t gid);
// The descriptors open in this process.
std::vector<int> OpenDescriptors();
// The unprivileged test user "tessaline-spine" (made by scripts/setup-tests.sh);
// false, with a line on standard error, when it is missing.
bool TestUser(uid_t *uid, gid_t *gid);
// In a child: drop every user and group ID to uid/gid (exits 123 on failure).
void BecomeUser(uid_t uid, gid_t gid);
// Path of a program built beside the test (from the test's own directory).
std::string BuiltProgram(const char *name);
