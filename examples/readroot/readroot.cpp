// readroot: prints a file that only root can read, through readroot-tool:
//     readroot PATH
// The tool opens the file as root and passes the descriptor back; this
// program reads it with its own, unprivileged, identity. (readroot-c.cpp: the
// same with the C interface.)
#include <stdio.h>
#include <unistd.h>

#include <tessaline/tessaline.hpp>

int main(int argc, char *argv[]) {
    if (argc != 2) {
        fprintf(stderr, "usage: readroot PATH\n");
        return 2;
    }
    // [run-request]
    // Installed set-user-ID root by tessaline_add_helper_tool.
    tessaline::Result<tessaline::Response> result =
        tessaline::Run(READROOT_TOOL, {{"CommandName", "open"}, {"Path", argv[1]}});
    if (!result) {
        result.error().Print("readroot");
        return 1;
    }
    // The passed descriptor is now this program's; it closes when `file` goes.
    tessaline::Fd file = result->TakeDescriptor(0);
    // [run-request]
    char buffer[4096];
    ssize_t count;
    while ((count = read(file.Get(), buffer, sizeof(buffer))) > 0) {
        fwrite(buffer, 1, (size_t)count, stdout);
    }
    return count == 0 ? 0 : 1;
}
