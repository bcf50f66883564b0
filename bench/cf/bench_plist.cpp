// Benchmark of the XML property-list reader and writer.
//
// For each document shape (about 1 MiB, see PlistShapes.h) and one typical
// 1 KiB request it prints: read MB/s beside a bare expat pass with empty
// callbacks over the same bytes, fed in the same 64 KiB pieces (the floor for
// a reader built on expat), run alternately so both see the same load, and
// the median ratio of their times over the rounds; the peak heap each adds beyond the document
// it reads; write MB/s and the peak heap of writing. Throughput is document
// bytes per second of this thread's CPU time (so that other programs on a
// shared machine weigh less), best of several runs.
//
// Heap is counted by wrapping malloc/calloc/realloc/free at link time
// (usable sizes), which covers our code and the static expat library.
#include <expat.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CoreFoundation.h"
#include "PlistShapes.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);

static size_t gCurrent = 0, gPeak = 0;

static void Count(void *p, bool add) {
    if (p == NULL) return;
    size_t n = malloc_usable_size(p);
    if (add) {
        gCurrent += n;
        if (gCurrent > gPeak) gPeak = gCurrent;
    } else {
        gCurrent -= n < gCurrent ? n : gCurrent;
    }
}

void *__wrap_malloc(size_t n) {
    void *p = __real_malloc(n);
    Count(p, true);
    return p;
}
void *__wrap_calloc(size_t a, size_t b) {
    void *p = __real_calloc(a, b);
    Count(p, true);
    return p;
}
void *__wrap_realloc(void *old, size_t n) {
    size_t before = old == NULL ? 0 : malloc_usable_size(old);
    void *p = __real_realloc(old, n);
    if (p != NULL || n == 0) {
        gCurrent -= before < gCurrent ? before : gCurrent;
        Count(p, true);
    }
    return p;
}
void __wrap_free(void *p) {
    Count(p, false);
    __real_free(p);
}
}

namespace {

double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

struct Figures {
    double best;  // seconds
    double last;  // seconds, the latest run
    size_t peak;
    bool ok;
};

// Runs one operation once: its time, and the heap it adds at its peak above
// the level before it.
template <typename Op>
void RunOnce(Op op, Figures *f) {
    size_t base = gCurrent;
    gPeak = gCurrent;
    double t0 = Now();
    if (!op()) f->ok = false;
    double t = Now() - t0;
    f->last = t;
    if (t < f->best) f->best = t;
    if (gPeak - base > f->peak) f->peak = gPeak - base;
}

// Runs a and b alternately (at least 10 rounds and 2 s) and keeps the best
// time of each; returns the median over the rounds of a's time over b's,
// which holds up best when other programs load the machine unevenly.
template <typename A, typename B>
double MeasurePair(A a, B b, Figures *fa, Figures *fb) {
    *fa = Figures{1e30, 0, 0, true};
    *fb = Figures{1e30, 0, 0, true};
    std::vector<double> ratios;
    double start = Now();
    for (int i = 0; i < 10 || Now() - start < 2.0; i++) {
        RunOnce(a, fa);
        RunOnce(b, fb);
        ratios.push_back(fa->last / fb->last);
        if (i > 2000) break;
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

template <typename Op>
Figures Measure(Op op) {
    Figures f = {1e30, 0, 0, true};
    double start = Now();
    for (int i = 0; i < 10 || Now() - start < 1.0; i++) {
        RunOnce(op, &f);
        if (i > 500) break;
    }
    return f;
}

double MBps(size_t bytes, const Figures &f) {
    return (double)bytes / f.best / 1e6;
}

void XMLCALL NoStart(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL NoEnd(void *, const XML_Char *) {}
void XMLCALL NoText(void *, const XML_Char *, int) {}

bool BareExpat(const std::string &doc) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    if (p == NULL) return false;
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    bool ok = true;
    const size_t kChunk = 64 * 1024;
    for (size_t done = 0; done < doc.size() && ok; done += kChunk) {
        size_t n = doc.size() - done < kChunk ? doc.size() - done : kChunk;
        ok = XML_Parse(p, doc.data() + done, (int)n, done + n == doc.size()) == XML_STATUS_OK;
    }
    XML_ParserFree(p);
    return ok;
}

}  // namespace

int main() {
    printf("%-14s %9s | %10s %10s %6s | %10s %10s | %10s %10s\n", "shape", "bytes", "read MB/s",
           "expat MB/s", "ratio", "read peak", "expat peak", "write MB/s", "write peak");
    for (const plist_shapes::Shape &shape : plist_shapes::All()) {
        std::string doc = shape.make();
        CFDataRef data = CFDataCreateWithBytesNoCopy(NULL, (const UInt8 *)doc.data(),
                                                     (CFIndex)doc.size(), kCFAllocatorNull);
        Figures read, floor;
        double ratio = MeasurePair(
            [&] {
                CFTypeRef v = CFPropertyListCreateFromXMLData(NULL, data, 0, NULL);
                if (v == NULL) return false;
                CFRelease(v);
                return true;
            },
            [&] { return BareExpat(doc); }, &read, &floor);
        CFTypeRef plist = CFPropertyListCreateFromXMLData(NULL, data, 0, NULL);
        CFIndex written = 0;
        if (plist != NULL) {
            CFDataRef out = CFPropertyListCreateXMLData(NULL, plist);
            if (out != NULL) {
                written = CFDataGetLength(out);
                CFRelease(out);
            }
        }
        Figures write = Measure([&] {
            if (plist == NULL) return false;
            CFDataRef out = CFPropertyListCreateXMLData(NULL, plist);
            if (out == NULL) return false;
            CFRelease(out);
            return true;
        });
        if (plist != NULL) CFRelease(plist);
        CFRelease(data);
        printf("%-14s %9zu | %10.1f %10.1f %5.2fx | %10zu %10zu | %10.1f %10zu%s\n", shape.name,
               doc.size(), MBps(doc.size(), read), MBps(doc.size(), floor), ratio, read.peak,
               floor.peak, MBps((size_t)written, write), write.peak,
               read.ok && floor.ok && write.ok ? "" : "  (FAILED)");
    }
    return 0;
}
