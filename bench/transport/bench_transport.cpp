// Transport benchmarks over a real socket pair:
// - FrameOneMiB: a dictionary whose XML is exactly 1,048,576 bytes (the
//   largest a reader accepts), written by a second thread and read here;
//   bytes/s counts the frame.
// - PassDescriptors/N: a response listing N descriptors, written with
//   WriteDictionaryAndDescriptors by a second thread and read with
//   CopyDictionaryTranslatingDescriptors here; us_per_fd is the whole
//   exchange (frame included) divided by N.
// Wall time throughout: the work is split between two threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "TrelSecurity.h"
#include "TrelSecurityPrivate.h"

namespace {

const char kDescriptorsKey[] = "com.corvane.hsq.Tessaline.TrelSec.FDs";

CFStringRef String(const std::string &text) {
    CFStringRef string = CFStringCreateWithCString(NULL, text.c_str(), kCFStringEncodingUTF8);
    if (string == NULL) abort();
    return string;
}

size_t XMLSize(CFDictionaryRef dict) {
    CFDataRef xml = CFPropertyListCreateXMLData(NULL, dict);
    if (xml == NULL) abort();
    size_t size = (size_t)CFDataGetLength(xml);
    CFRelease(xml);
    return size;
}

// Many entries of 100 characters, then one padding entry sized so that the
// XML is exactly targetSize bytes.
CFDictionaryRef CreateDictionaryOfXMLSize(size_t targetSize) {
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(NULL, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    for (int i = 0; i < 6000; i++) {
        char key[32];
        snprintf(key, sizeof(key), "key%05d", i);
        CFStringRef keyString = String(key);
        CFStringRef value = String(std::string(100, (char)('a' + i % 26)));
        CFDictionarySetValue(dict, keyString, value);
        CFRelease(keyString);
        CFRelease(value);
    }
    CFStringRef padKey = String("padding");
    CFStringRef pad = String("x");
    CFDictionarySetValue(dict, padKey, pad);
    CFRelease(pad);
    size_t size = XMLSize(dict);
    if (size > targetSize) abort();
    pad = String(std::string(targetSize - size + 1, 'x'));
    CFDictionarySetValue(dict, padKey, pad);
    CFRelease(pad);
    CFRelease(padKey);
    if (XMLSize(dict) != targetSize) abort();
    return dict;
}

void FrameOneMiB(benchmark::State &state) {
    const size_t kSize = 1048576;
    CFDictionaryRef dict = CreateDictionaryOfXMLSize(kSize);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    for (auto _ : state) {
        std::thread writer([&] {
            if (WriteDictionaryToDescriptor(dict, fds[1]) != 0) abort();
        });
        CFDictionaryRef got = NULL;
        if (CopyDictionaryFromDescriptor(fds[0], &got) != 0) abort();
        writer.join();
        CFRelease(got);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(kSize + 4));
    close(fds[0]);
    close(fds[1]);
    CFRelease(dict);
}
BENCHMARK(FrameOneMiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void PassDescriptors(benchmark::State &state) {
    const int count = (int)state.range(0);
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0) abort();
    CFMutableArrayRef array = CFArrayCreateMutable(NULL, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < count; i++) {
        CFNumberRef number = CFNumberCreate(NULL, kCFNumberIntType, &devNull);
        CFArrayAppendValue(array, number);
        CFRelease(number);
    }
    CFStringRef key = String(kDescriptorsKey);
    const void *keys[] = {key};
    const void *values[] = {array};
    CFDictionaryRef dict = CFDictionaryCreate(NULL, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::thread writer([&] {
            if (WriteDictionaryAndDescriptors(dict, fds[1]) != 0) abort();
        });
        CFDictionaryRef response = NULL;
        if (CopyDictionaryTranslatingDescriptors(fds[0], &response) != 0) abort();
        writer.join();
        TrelSecReleaseResponseAndDescriptors(response);
    }
    double elapsedUs =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    state.counters["us_per_fd"] = elapsedUs / ((double)state.iterations() * count);
    close(fds[0]);
    close(fds[1]);
    CFRelease(dict);
    CFRelease(key);
    CFRelease(array);
    close(devNull);
}
BENCHMARK(PassDescriptors)->Arg(1)->Arg(16)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
