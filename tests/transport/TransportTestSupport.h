// Fixtures shared by the transport tests: socket pairs, forked peers, raw
// descriptor messages, frames built by hand, and the open-descriptor count.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreFoundation.h"
#include "DescriptorCount.h"

// A connected UNIX-domain stream socket pair; both ends closed by the
// destructor unless already closed with Close().
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair();
    ~SocketPair();
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    void Close(int index);
};

// Runs body in a forked child, whose return value becomes its exit code.
pid_t StartChild(const std::function<int()> &body);
// Waits for the child (repeating after EINTR); its exit code, or 128 + signal.
int WaitChild(pid_t pid);

// Sleeps in the child so the parent is blocked when the child acts.
void PauseBriefly();

// A frame with the given length field and body bytes (which may disagree).
std::string Frame(int32_t lengthField, const std::string &body);
// The XML of a property list, as the writer produces it.
std::string XMLOf(CFPropertyListRef propertyList);
// A dictionary {"Key": <string of n 'a's>} whose XML is exactly xmlSize bytes.
CFDictionaryRef CreateDictionaryOfXMLSize(size_t xmlSize);
// A dictionary from alternating C-string keys and CF values.
CFDictionaryRef CreateDictionary(std::initializer_list<std::pair<const char *, CFTypeRef>> pairs);
CFArrayRef CreateArrayOfInts(std::initializer_list<int> values);
CFStringRef CreateString(const char *cString);

// Writes all of bytes (plain write loop of the test's own, not the code under test).
void WriteAll(int fd, const std::string &bytes);
// Bytes waiting on a socket right now, without blocking.
std::string PendingBytes(int fd);

// Sends one message of one data byte with the given descriptors as SCM_RIGHTS
// (none: no control data).
void SendRawDescriptorMessage(int socket, char dataByte, const std::vector<int> &fds);

// True when both descriptors name the same open file.
bool SameFile(int fd1, int fd2);

// SIGALRM delivered every millisecond to a handler installed without
// SA_RESTART, for the duration of the object's life.
struct InterruptingTimer {
    struct sigaction oldAction;
    InterruptingTimer();
    ~InterruptingTimer();
    static int Count();
};
