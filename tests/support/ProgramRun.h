// Runs a shell command line and collects what it writes on standard output.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct ProgramRun {
    int exitCode;  // 128 + signal for a killed command; -1 when it could not start
    std::string output;
};

inline ProgramRun RunShell(const std::string &command) {
    ProgramRun run = {-1, ""};
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == NULL) return run;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, got);
    int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
