// A stand-in helper tool for the client tests. It speaks the tool's side of
// the launch protocol as far as its mode says, chosen by the environment
// (the client runs the tool in the application's environment):
//   FAKE_TOOL_MODE    exit2        exit with code 2 without reading
//                     respond-fds  read, answer with two descriptors, exit 0
//                     respond-exit3  as respond-fds, then exit with code 3
//                     signal       read, then die of SIGKILL
//                     silent-exit0 read, exit 0 without answering
//                     record       read to end of file, record what came,
//                                  answer with the error number, exit 0
//                     answer-huge  read, answer with a frame length beyond
//                                  the limit, exit 0
//                     answer-array read, answer with an array, not a
//                                  dictionary, exit 0
//                     answer-text  read, answer with a body that is not a
//                                  property list, exit 0
//                     answer-no-fd read, answer listing a descriptor, then
//                                  send a plain byte instead of it, exit 0
//   FAKE_TOOL_RECORD  file the record mode writes: argc, argv[0], whether a
//                     control message (a descriptor) arrived, then the bytes
//   FAKE_TOOL_ERROR   the error number of the answer (default 0)
//   FAKE_TOOL_EXIT_CODE  when set, the answer also carries it as the
//                     privileged command's exit code
//   FAKE_TOOL_STDERR  when set, written first, as one line, on standard error
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "QuarnHelperTool.h"
#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"
#include "TrelUNIX.h"

namespace {

// Reads everything until end of file with recvmsg, noting control messages.
std::string ReadAllNotingDescriptors(bool *gotControl) {
    std::string bytes;
    char buffer[4096];
    char control[CMSG_SPACE(sizeof(int) * 4)];
    *gotControl = false;
    for (;;) {
        struct iovec iov = {buffer, sizeof(buffer)};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t got = recvmsg(0, &msg, 0);
        if (got <= 0) break;
        if (msg.msg_controllen != 0 || (msg.msg_flags & MSG_CTRUNC) != 0) *gotControl = true;
        bytes.append(buffer, (size_t)got);
    }
    return bytes;
}

void ReadRequest() {
    char form[32];
    CFDictionaryRef request = NULL;
    if (TrelUNIXRead(0, form, sizeof(form), NULL) != 0) exit(10);
    if (CopyDictionaryFromDescriptor(0, &request) != 0) exit(11);
    CFQRelease(request);
}

void Respond(bool withDescriptors) {
    const char *errorText = getenv("FAKE_TOOL_ERROR");
    SInt32 error = errorText != NULL ? (SInt32)atol(errorText) : 0;
    CFMutableDictionaryRef response = CFDictionaryCreateMutable(
        NULL, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFNumberRef number = CFNumberCreate(NULL, kCFNumberSInt32Type, &error);
    CFDictionarySetValue(response, kTrelSecErrorNumberKey, number);
    CFRelease(number);
    const char *exitCodeText = getenv("FAKE_TOOL_EXIT_CODE");
    if (exitCodeText != NULL) {
        SInt32 exitCode = (SInt32)atol(exitCodeText);
        CFNumberRef code = CFNumberCreate(NULL, kCFNumberSInt32Type, &exitCode);
        CFDictionarySetValue(response, kDaemonCommandExitCodeKey, code);
        CFRelease(code);
    }
    if (withDescriptors) {
        int fds[2] = {open("/dev/null", O_RDONLY), open("/dev/null", O_RDONLY)};
        CFNumberRef n0 = CFNumberCreate(NULL, kCFNumberIntType, &fds[0]);
        CFNumberRef n1 = CFNumberCreate(NULL, kCFNumberIntType, &fds[1]);
        const void *values[2] = {n0, n1};
        CFArrayRef array = CFArrayCreate(NULL, values, 2, &kCFTypeArrayCallBacks);
        CFDictionarySetValue(response, kTrelSecFileDescriptorsKey, array);
        CFRelease(array);
        CFRelease(n0);
        CFRelease(n1);
    }
    if (WriteDictionaryAndDescriptors(response, 1) != 0) exit(12);
    CFRelease(response);
}

// One frame: the length field, then body.
void WriteFrame(int32_t length, const std::string &body) {
    std::string frame((const char *)&length, sizeof(length));
    frame += body;
    if (TrelUNIXWrite(1, frame.data(), frame.size(), NULL) != 0) exit(13);
}

// The malformed answers: each well framed as far as the mode says.
bool AnswerMalformed(const char *mode) {
    const std::string header =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    if (strcmp(mode, "answer-huge") == 0) {
        WriteFrame(INT32_MAX, "");
    } else if (strcmp(mode, "answer-array") == 0) {
        std::string body = header + "<array><integer>0</integer></array></plist>\n";
        WriteFrame((int32_t)body.size(), body);
    } else if (strcmp(mode, "answer-text") == 0) {
        std::string body = "this is not a property list\n";
        WriteFrame((int32_t)body.size(), body);
    } else if (strcmp(mode, "answer-no-fd") == 0) {
        SInt32 zero = 0;
        CFNumberRef number = CFNumberCreate(NULL, kCFNumberSInt32Type, &zero);
        const void *element = number;
        CFArrayRef list = CFArrayCreate(NULL, &element, 1, &kCFTypeArrayCallBacks);
        const void *keys[2] = {kTrelSecErrorNumberKey, kTrelSecFileDescriptorsKey};
        const void *values[2] = {number, list};
        CFDictionaryRef answer =
            CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        // The frame only: the descriptor it lists never comes, a byte does.
        if (WriteDictionaryToDescriptor(answer, 1) != 0) exit(13);
        if (TrelUNIXWrite(1, "x", 1, NULL) != 0) exit(13);
        CFRelease(answer);
        CFRelease(list);
        CFRelease(number);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    const char *mode = getenv("FAKE_TOOL_MODE");
    const char *line = getenv("FAKE_TOOL_STDERR");
    if (line != NULL) fprintf(stderr, "%s\n", line);
    if (mode == NULL) return 20;
    if (strcmp(mode, "exit2") == 0) return 2;
    if (strcmp(mode, "record") == 0) {
        bool gotControl = false;
        std::string bytes = ReadAllNotingDescriptors(&gotControl);
        FILE *file = fopen(getenv("FAKE_TOOL_RECORD"), "w");
        if (file == NULL) return 21;
        fprintf(file, "%d\n%s\n%d\n", argc, argv[0], gotControl ? 1 : 0);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
        Respond(false);
        return 0;
    }
    ReadRequest();
    if (strcmp(mode, "respond-fds") == 0) {
        Respond(true);
        return 0;
    }
    if (strcmp(mode, "respond-exit3") == 0) {
        Respond(true);
        return 3;
    }
    if (strcmp(mode, "signal") == 0) {
        signal(SIGKILL, SIG_DFL);
        kill(getpid(), SIGKILL);
    }
    if (strcmp(mode, "silent-exit0") == 0) return 0;
    if (AnswerMalformed(mode)) return 0;
    return 22;
}
