// Feeds arbitrary bytes through a socket pair into
// CopyDictionaryTranslatingDescriptors. Checks: no crash or assertion, no leak
// (LeakSanitizer), and the process's open descriptors are the same before and
// after every input, whatever the reader handed out or refused.
//
// Input layout: byte 0 selects how many descriptor messages follow the
// stream (low 3 bits); the next that many bytes choose each message's shape
// (well formed, wrong data byte, no control data, two descriptors); the rest
// is the stream itself, sent first. Inputs too short for their header are
// sent whole with no descriptor message.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DescriptorCount.h"
#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"

namespace {

// Big enough for interesting frames, small enough to fit the socket buffer
// without a second process.
const size_t kMaximumStream = 32 * 1024;

void SendMessage(int socket, char dataByte, int fd, int fdCount) {
    char control[CMSG_SPACE(2 * sizeof(int))] = {};
    struct iovec iov = {&dataByte, 1};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fdCount > 0) {
        int fds[2] = {fd, fd};
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
        struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
        memcpy(CMSG_DATA(cmsg), fds, fdCount * sizeof(int));
    }
    if (sendmsg(socket, &msg, MSG_NOSIGNAL) != 1) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t messageCount = 0;
    const uint8_t *shapes = NULL;
    int sockets[2];
    int passed;
    int before;
    CFDictionaryRef response = NULL;

    if (size > 0 && size >= 1 + (data[0] & 7u)) {
        messageCount = data[0] & 7u;
        shapes = data + 1;
        data += 1 + messageCount;
        size -= 1 + messageCount;
    }
    if (size > kMaximumStream) return -1;

    before = OpenDescriptorCount();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) abort();
    passed = open("/dev/null", O_RDONLY);
    if (passed < 0) abort();

    for (size_t done = 0; done < size;) {
        ssize_t n = send(sockets[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    for (size_t i = 0; i < messageCount; i++) {
        switch (shapes[i] & 3u) {
            case 0:
                SendMessage(sockets[1], 'D', passed, 1);
                break;
            case 1:
                SendMessage(sockets[1], (char)(shapes[i] >> 2), passed, 1);
                break;
            case 2:
                SendMessage(sockets[1], 'D', passed, 0);
                break;
            default:
                SendMessage(sockets[1], 'D', passed, 2);
                break;
        }
    }
    if (shutdown(sockets[1], SHUT_WR) != 0) abort();

    if (CopyDictionaryTranslatingDescriptors(sockets[0], &response) == 0) {
        CFTypeRef descArray = CFDictionaryGetValue(response, kTrelSecFileDescriptorsKey);
        // Present only as an array of our own new descriptors.
        if (descArray != NULL) TrelSecCloseDescriptorArray((CFArrayRef)descArray);
        CFRelease(response);
    } else if (response != NULL) {
        abort();
    }

    close(passed);
    close(sockets[0]);
    close(sockets[1]);
    if (OpenDescriptorCount() != before) abort();
    return 0;
}
