// Bundles: folders that hold executables.
//
// Layout of a bundle folder B (named N.ext, or N without an extension):
//   B/Contents/MacOS/<name>   auxiliary executables (any bundle)
//   B/N                       the executable of a framework (B ends in
//                             ".framework"): a shared library
//   B/Contents/MacOS/N        the executable of any other bundle
// Guarantees:
// - CFBundleCreate needs B to be an existing directory.
// - A URL for an executable is handed out only when a regular file is there.
// - Loading is dlopen(RTLD_NOW | RTLD_LOCAL) of the executable; a loaded
//   library stays loaded for the life of the process (function pointers
//   handed out must stay valid), even after the bundle is released.
#include <dlfcn.h>
#include <sys/stat.h>

#include "CFInternal.h"

namespace {

bool IsRegularFile(CFURLRef u) {
    struct stat st;
    return stat(u->path, &st) == 0 && S_ISREG(st.st_mode);
}

// Name of the bundle folder without its extension.
CFStringRef CopyBaseName(CFURLRef u, bool *isFramework) {
    const char *slash = strrchr(u->path, '/');
    const char *name = slash == NULL ? u->path : slash + 1;
    size_t n = strlen(name);
    const char *dot = strrchr(name, '.');
    *isFramework = dot != NULL && strcmp(dot, ".framework") == 0;
    if (dot != NULL && dot != name) n = (size_t)(dot - name);
    if (n == 0) return NULL;
    return CFIStringCreateUTF8(name, n, 0);
}

CFURLRef CopyFileURL(CFURLRef base, const char *const *parts, size_t count, CFStringRef last) {
    CFURLRef u = (CFURLRef)CFRetain(base);
    for (size_t i = 0; i <= count && u != NULL; i++) {
        CFStringRef part = i < count ? CFIStringCreateUTF8(parts[i], strlen(parts[i]), 0)
                                     : (CFStringRef)CFRetain(last);
        CFURLRef next = NULL;
        if (part != NULL) {
            next = CFURLCreateCopyAppendingPathComponent(NULL, u, part, i < count);
            CFRelease(part);
        }
        CFRelease(u);
        u = next;
    }
    if (u != NULL && !IsRegularFile(u)) {
        CFRelease(u);
        u = NULL;
    }
    return u;
}

void CheckBundle(CFBundleRef b) {
    TrelAssert(b != NULL && CFIKind(b) == kCFIKindBundle);
}

}  // namespace

CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL) {
    (void)allocator;
    if (bundleURL == NULL || CFIKind(bundleURL) != kCFIKindURL) return NULL;
    struct stat st;
    if (stat(bundleURL->path, &st) != 0 || !S_ISDIR(st.st_mode)) return NULL;
    __CFBundle *b = (__CFBundle *)malloc(sizeof *b);
    if (b == NULL) return NULL;
    CFIInitHeader(&b->h, kCFIKindBundle, 0);
    b->url = (CFURLRef)CFRetain(bundleURL);
    b->handle = NULL;
    return b;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    CheckBundle(bundle);
    return (CFURLRef)CFRetain(bundle->url);
}

CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName) {
    CheckBundle(bundle);
    TrelAssert(executableName != NULL && CFIKind(executableName) == kCFIKindString);
    static const char *const kParts[] = {"Contents", "MacOS"};
    return CopyFileURL(bundle->url, kParts, 2, executableName);
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    CheckBundle(bundle);
    bool isFramework = false;
    CFStringRef name = CopyBaseName(bundle->url, &isFramework);
    if (name == NULL) return NULL;
    static const char *const kParts[] = {"Contents", "MacOS"};
    CFURLRef u = CopyFileURL(bundle->url, kParts, isFramework ? 0 : 2, name);
    CFRelease(name);
    return u;
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) {
    CheckBundle(bundle);
    if (bundle->handle != NULL) return true;
    CFURLRef exe = CFBundleCopyExecutableURL(bundle);
    if (exe == NULL) return false;
    bundle->handle = dlopen(exe->path, RTLD_NOW | RTLD_LOCAL);
    CFRelease(exe);
    return bundle->handle != NULL;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) {
    CheckBundle(bundle);
    return bundle->handle != NULL;
}

void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) {
    CheckBundle(bundle);
    TrelAssert(functionName != NULL && CFIKind(functionName) == kCFIKindString);
    if (!CFBundleLoadExecutable(bundle)) return NULL;
    return dlsym(bundle->handle, functionName->bytes);
}
