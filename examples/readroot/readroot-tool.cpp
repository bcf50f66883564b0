// readroot-tool: a helper tool with one command, "open": opens a file as root
// and passes the descriptor back. Request: "CommandName" = "open", "Path" =
// an absolute path. Right: tessaline.example.readroot.open. (readroot-tool-c.cpp:
// the same with the C interface.)
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <tessaline/tessaline.hpp>

// [tool-command]
static OSStatus Open(const tessaline::Map &request, tessaline::Reply &reply) {
    auto entry = request.find("Path");
    const std::string *path = entry != request.end() ? entry->second.AsString() : nullptr;
    if (path == nullptr || path->empty() || (*path)[0] != '/' ||
        path->find('\0') != std::string::npos) {
        return paramErr;
    }
    // The right was obtained before this runs (the row names it). Root only
    // for the open itself; the framework lowers it again anyway.
    OSStatus err = TrelSecSetPrivilegedEUID();
    if (err != 0) return err;
    // No blocking on a FIFO, no side effects of a terminal.
    tessaline::Fd file(open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) err = errno;
    (void)TrelSecTemporarilySetNonPrivilegedEUID();
    // Only regular files, checked on the descriptor that was opened.
    struct stat info;
    if (err == 0 && (fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))) err = EINVAL;
    // The framework sends it after the response, then closes it.
    if (err == 0) reply.AddDescriptor(std::move(file));
    return err;
}
// [tool-command]

// [tool-main]
static const tessaline::CommandRow kCommands[] = {
    {"open", Open, "tessaline.example.readroot.open"},
};

int main(int argc, char **argv) {
    return tessaline::RunHelperTool(argc, argv, kCommands);
}
// [tool-main]
