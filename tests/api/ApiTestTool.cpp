// A tool built on the C++ interface for the API process tests. Rows:
//   "open"    right tessaline.test.api.allowed: passes two descriptors (memory
//             files holding "first" and "second") and answers "Text" back
//             with the real user ID the command saw
//   "denied"  right tessaline.test.api.denied: never reached when refused
//   "ask"     right tessaline.test.api.ask: the user would have to type a
//             password, with no terminal to ask on
//   "plain"   no right: answers "Plain" = true
//   "die"     the tool is killed by SIGKILL in the middle of the exchange
//   "garble"  a malformed answer: a frame whose body is not a property list
// Any other name: paramErr from the dispatcher.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tessaline/tessaline.hpp>

namespace {

tessaline::Fd MemoryFile(const char *text) {
    tessaline::Fd fd(memfd_create("api-test", MFD_CLOEXEC));
    if (fd && write(fd.Get(), text, strlen(text)) == (ssize_t)strlen(text) &&
        lseek(fd.Get(), 0, SEEK_SET) == 0) {
        return fd;
    }
    return tessaline::Fd();
}

OSStatus Open(const tessaline::Map &request, tessaline::Reply &reply) {
    auto text = request.find("Text");
    if (text == request.end() || text->second.AsString() == nullptr) return paramErr;
    tessaline::Fd first = MemoryFile("first");
    tessaline::Fd second = MemoryFile("second");
    if (!first || !second) return errno;
    reply.values["Text"] = *text->second.AsString();
    reply.values["RealUser"] = (long long)getuid();
    reply.AddDescriptor(std::move(first));
    reply.AddDescriptor(std::move(second));
    return noErr;
}

OSStatus Denied(const tessaline::Map &, tessaline::Reply &reply) {
    reply.values["Reached"] = true;
    return noErr;
}

OSStatus Plain(const tessaline::Map &, tessaline::Reply &reply) {
    reply.values["Plain"] = true;
    return noErr;
}

OSStatus Die(const tessaline::Map &, tessaline::Reply &) {
    kill(getpid(), SIGKILL);
    return noErr;
}

OSStatus Garble(const tessaline::Map &, tessaline::Reply &) {
    const char kFrame[] = "\x05\x00\x00\x00junk!";
    return write(1, kFrame, sizeof(kFrame) - 1) == (ssize_t)sizeof(kFrame) - 1 ? noErr : errno;
}

const tessaline::CommandRow kCommands[] = {
    {"open", Open, "tessaline.test.api.allowed"},
    {"denied", Denied, "tessaline.test.api.denied"},
    {"ask", Denied, "tessaline.test.api.ask"},
    {"plain", Plain, nullptr},
    {"die", Die, nullptr},
    {"garble", Garble, nullptr},
};

}  // namespace

int main(int argc, char **argv) {
    return tessaline::RunHelperTool(argc, argv, kCommands);
}
