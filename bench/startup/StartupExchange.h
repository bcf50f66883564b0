// What both start-up benchmarks send and where they find their programs.
#pragma once

#include <sys/resource.h>

#include <string>

// The path of a file beside this benchmark (relative names allowed).
std::string Beside(const char *name);

// A valid authorization external form followed by one framed echo request:
// the bytes a client sends for one round trip.
std::string ExchangeBytes();

// One spawn of path over a socket pair under descriptor limit nofile: sends
// input, half-closes, reads to the end (readAll), reaps. *childMicros gets
// the child's own CPU time and *childFaults (when given) its minor page
// faults. False when the program did not end as it should.
bool RunExchange(const std::string &path, rlim_t nofile, const std::string &input, bool readAll,
                 double *childMicros, long *childFaults = nullptr);
