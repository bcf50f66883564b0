// Start-up and round-trip cost of the tool, against a minimal static C
// program (the floor), at several descriptor limits.
//
//   Startup/<program>/<nofile>: spawn, the program meets end of input at its
//       first read and exits; the parent waits.
//   Echo/<program>/<nofile>: spawn, send form + one echo request, read the
//       whole response, wait.
//   LiteralCloseLoop/<limit>: what closing 3..limit-1 one by one costs (the
//       start-up loop as first written), for the limits the machine cannot
//       set (a close of a descriptor that is not open costs the same whatever
//       the limit).
// Programs: 0 the floor, 1 the test tool as linked for installation (static
// PIE in the default build), 2 its dynamically linked twin.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "StartupExchange.h"

namespace {

std::string ProgramPath(int program) {
    switch (program) {
        case 0:
            return Beside("startup_floor");
        case 1:
            return Beside("../../tests/spine/SpineTestTool");
        default:
            return Beside("../../tests/spine/SpineTestToolDynamic");
    }
}

void Startup(benchmark::State &state) {
    std::string path = ProgramPath((int)state.range(0));
    double childMicros = 0;
    for (auto _ : state) {
        double micros = 0;
        RunExchange(path, (rlim_t)state.range(1), std::string(), false, &micros);
        childMicros += micros;
    }
    state.counters["child_cpu_us"] =
        benchmark::Counter(childMicros, benchmark::Counter::kAvgIterations);
}

void Echo(benchmark::State &state) {
    std::string path = ProgramPath((int)state.range(0));
    std::string input = ExchangeBytes();
    double childMicros = 0;
    for (auto _ : state) {
        double micros = 0;
        bool ok = RunExchange(path, (rlim_t)state.range(1), input, true, &micros);
        childMicros += micros;
        if (!ok) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
    state.counters["child_cpu_us"] =
        benchmark::Counter(childMicros, benchmark::Counter::kAvgIterations);
}

void LiteralCloseLoop(benchmark::State &state) {
    int limit = (int)state.range(0);
    for (auto _ : state) {
        for (int fd = 1000; fd < limit + 997; fd++) benchmark::DoNotOptimize(close(fd));
    }
}

void Limits(benchmark::internal::Benchmark *bench) {
    for (int program = 0; program <= 2; program++) {
        for (long nofile : {256L, 20000L, 1048576L}) bench->Args({program, nofile});
    }
}

BENCHMARK(Startup)->Apply(Limits)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(Echo)->Apply(Limits)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(LiteralCloseLoop)
    ->Arg(256)
    ->Arg(20000)
    ->Arg(1048576)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
