// Loads or unloads a system daemon through the installed Tessaline tool:
//     daemonctl load|unload NAME     (NAME: /Library/LaunchDaemons/NAME.plist)
// Prints "loaded NAME" or "unloaded NAME"; after a failure, the tool's lines
// and the Status, and exits 1. (daemonctl-c.cpp: the same with the C
// interface.)
#include <stdio.h>

#include <tessaline/tessaline.hpp>

int main(int argc, char *argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: daemonctl load|unload NAME\n");
        return 2;
    }
    // [find-tool]
    // A valid (root-owned, set-user-ID) copy of the installed tool: found in
    // the standard folders, or else copied from the template into the user's
    // folder, where it repairs itself on its first run.
    tessaline::Result<std::string> tool = tessaline::FindTool(TESSALINE_HELPER_TOOL);
    // [find-tool]
    if (!tool) {
        tool.error().Print("daemonctl");
        return 1;
    }
    // [run-request]
    tessaline::Result<tessaline::Response> result =
        tessaline::Run(*tool, {{"CommandName", argv[1]}, {"DaemonPList", argv[2]}});
    if (!result) {
        // The tool's lines worth showing, then the Status with its name and meaning.
        result.error().Print("daemonctl");
        return 1;
    }
    printf("%sed %s\n", argv[1], argv[2]);
    // [run-request]
    return 0;
}
