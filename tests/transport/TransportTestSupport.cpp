/*
 * Gives the transport tests a socket pair, child processes to act as the peer, builders for frames
 * and Core Foundation values, and raw access to a socket's bytes and descriptor messages. A
 * typical test builds a dictionary, sends it or a hand-made Frame into one end, and checks what
 * the other end yields and what PendingBytes still finds. Most helpers abort when their own setup
 * fails, so a broken setup is not mistaken for a transport result. The timer's count is shared by
 * the whole process, so one InterruptingTimer at a time may exist.
 */
#include "TransportTestSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

SocketPair::SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
}

SocketPair::~SocketPair() {
    Close(0);
    Close(1);
}

// -1 marks an end as closed, so a test may close it early and the destructor will not close a
// number that has been reused since.
void SocketPair::Close(int index) {
    if (fds[index] != -1) {
        close(fds[index]);
        fds[index] = -1;
    }
}

pid_t StartChild(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid < 0) abort();
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent. A gtest
    // failure in the child does not reach the parent, so the body reports through its result, of
    // which the low 8 bits survive.
    if (pid == 0) _exit(body());
    return pid;
}

// Waits again after EINTR, since an InterruptingTimer may be running. A child killed by a signal
// gives 128 plus its number, so SIGPIPE (13) gives 141, and -1 means that waiting failed.
int WaitChild(pid_t pid) {
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid, &status, 0);
    } while ((result == -1) && (errno == EINTR));
    if (result != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void PauseBriefly() {
    struct timespec delay = {0, 100 * 1000 * 1000};
    // nanosleep stores the time left in the same variable, so interruptions do not shorten or
    // restart the 100 ms.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// The length is copied in the machine's own byte order and never compared with the body, so
// Frame(100, "") is four bytes that promise a hundred.
std::string Frame(int32_t lengthField, const std::string &body) {
    std::string frame(reinterpret_cast<const char *>(&lengthField), sizeof(lengthField));
    return frame + body;
}

std::string XMLOf(CFPropertyListRef propertyList) {
    CFDataRef xml = CFPropertyListCreateXMLData(NULL, propertyList);
    if (xml == NULL) abort();
    std::string bytes(reinterpret_cast<const char *>(CFDataGetBytePtr(xml)),
                      (size_t)CFDataGetLength(xml));
    CFRelease(xml);
    return bytes;
}

static CFDictionaryRef CreatePaddedDictionary(size_t stringLength) {
    // The letter 'a' needs no escaping, so each one adds exactly one byte to the XML.
    std::string padding(stringLength, 'a');
    CFStringRef value = CreateString(padding.c_str());
    CFDictionaryRef dict = CreateDictionary({{"Key", value}});
    CFRelease(value);
    return dict;
}

CFDictionaryRef CreateDictionaryOfXMLSize(size_t xmlSize) {
    CFDictionaryRef probe = CreatePaddedDictionary(1);
    // Size of everything around the string. If the one-letter probe took 230 bytes, the overhead
    // would be 229, and a request for 1000 would need 771 letters.
    size_t overhead = XMLOf(probe).size() - 1;
    CFRelease(probe);
    // Keeps the unsigned subtraction below from wrapping round and leaves at least one letter.
    if (xmlSize <= overhead) abort();
    CFDictionaryRef dict = CreatePaddedDictionary(xmlSize - overhead);
    if (XMLOf(dict).size() != xmlSize) abort();
    return dict;
}

CFStringRef CreateString(const char *cString) {
    CFStringRef string = CFStringCreateWithCString(NULL, cString, kCFStringEncodingUTF8);
    if (string == NULL) abort();
    return string;
}

// The dictionary retains its keys and values, so callers still release the values they made, and
// the result too. A repeated key keeps the last value.
CFDictionaryRef CreateDictionary(std::initializer_list<std::pair<const char *, CFTypeRef>> pairs) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    if (dict == NULL) abort();
    for (const auto &pair : pairs) {
        CFStringRef key = CreateString(pair.first);
        CFDictionarySetValue(dict, key, pair.second);
        CFRelease(key);
    }
    return dict;
}

CFArrayRef CreateArrayOfInts(std::initializer_list<int> values) {
    CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    if (array == NULL) abort();
    for (int value : values) {
        CFNumberRef number = CFNumberCreate(NULL, kCFNumberIntType, &value);
        if (number == NULL) abort();
        CFArrayAppendValue(array, number);
        CFRelease(number);
    }
    return array;
}

void WriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // Only an interruption is retried; a short write goes on from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abort();
        done += (size_t)n;
    }
}

// Takes what is queued without waiting. An open but empty socket and a closed peer both give "".
std::string PendingBytes(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        bytes.append(buffer, (size_t)n);
    }
    return bytes;
}

void SendRawDescriptorMessage(int socket, char dataByte, const std::vector<int> &fds) {
    struct iovec iov = {&dataByte, 1};
    struct msghdr msg;
    // CMSG_SPACE counts the padding the buffer needs, while CMSG_LEN below gives the exact length,
    // from which a receiver works out the number of descriptors.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // With no descriptors the message goes out with no control data at all, just the byte.
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    if (sendmsg(socket, &msg, 0) != 1) abort();
}

// Compares device and inode, so duplicates match whatever their numbers. The two ends of one pipe
// match as well.
bool SameFile(int fd1, int fd2) {
    struct stat sb1, sb2;
    if (fstat(fd1, &sb1) != 0 || fstat(fd2, &sb2) != 0) return false;
    return sb1.st_dev == sb2.st_dev && sb1.st_ino == sb2.st_ino;
}

// The handler changes this while the test reads it, which is what volatile sig_atomic_t allows.
static volatile sig_atomic_t gAlarmCount = 0;

static void CountAlarm(int) {
    gAlarmCount = gAlarmCount + 1;
}

InterruptingTimer::InterruptingTimer() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = CountAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
    gAlarmCount = 0;
    if (sigaction(SIGALRM, &action, &oldAction) != 0) abort();
    // The first pair is the interval and the second the first delay, both 1000 microseconds.
    struct itimerval every = {{0, 1000}, {0, 1000}};
    if (setitimer(ITIMER_REAL, &every, NULL) != 0) abort();
}

InterruptingTimer::~InterruptingTimer() {
    struct itimerval off = {{0, 0}, {0, 0}};
    // The timer stops before the old action returns; the other way round, a late SIGALRM could
    // meet the default action, which ends the process.
    setitimer(ITIMER_REAL, &off, NULL);
    sigaction(SIGALRM, &oldAction, NULL);
}

int InterruptingTimer::Count() {
    return gAlarmCount;
}
