// Runs a test body in a forked child: the child's exit code carries its
// verdict, and whatever the body changes (signals, descriptors, limits, IDs)
// dies with it.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

// The body's return value as the child's exit code; -1 if the child died.
template <typename Body>
int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
