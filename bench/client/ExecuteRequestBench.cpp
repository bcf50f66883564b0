// The whole client call against the real tool (normal run, as root): start
// the tool, send the form and a request, read the response, reap the tool.
// The request names a daemon with "/" in it, so the tool answers paramErr
// before any authorization or sudo: what is measured is the framework's cost.
// Reports requests per second and the median latency of one call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "TrelCFQ.h"
#include "TrelSecurity.h"
#include "TrelUNIX.h"

namespace {

void BM_ExecuteRequestInRealTool(benchmark::State &state) {
    AuthorizationRef auth = NULL;
    CFURLRef tool = CFURLCreateFromFileSystemRepresentation(NULL, (const UInt8 *)REAL_TOOL,
                                                            (CFIndex)strlen(REAL_TOOL), false);
    const void *keys[2] = {CFSTR("CommandName"), CFSTR("DaemonPList")};
    const void *values[2] = {CFSTR("load"), CFSTR("bench/none")};
    CFDictionaryRef request = CFDictionaryCreate(
        NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    std::vector<double> latencies;

    if (TrelUNIXIgnoreSIGPIPE() != 0 ||
        AuthorizationCreate(NULL, NULL, kAuthorizationFlagDefaults, &auth) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The tool's start-up lines would flood the report: its standard error
    // (ours) goes to /dev/null while measuring.
    int savedStderr = dup(2);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    close(devNull);
    for (auto _ : state) {
        CFDictionaryRef response = NULL;
        auto start = std::chrono::steady_clock::now();
        OSStatus err = TrelSecExecuteRequestInHelperTool(tool, auth, request, &response);
        auto end = std::chrono::steady_clock::now();
        latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        if (err != 0 || TrelSecGetErrorFromResponse(response) != paramErr) {
            state.SkipWithError("unexpected Status");
            CFQRelease(response);
            break;
        }
        CFQRelease(response);
    }
    dup2(savedStderr, 2);
    close(savedStderr);
    if (!latencies.empty()) {
        std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2,
                         latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
    }
    state.SetItemsProcessed(state.iterations());
    CFQRelease(request);
    CFQRelease(tool);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
}
BENCHMARK(BM_ExecuteRequestInRealTool)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
