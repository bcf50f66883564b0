// Tessaline for C++: the interface of <tessaline/tessaline.h> with owners,
// plain values and one call per request. Header only, over the C interface,
// which stays as it is; no exceptions are needed (results are values).
//
// An application:
//     tessaline::Result<tessaline::Response> result = tessaline::Run(
//         toolPath, {{"CommandName", "open"}, {"Path", "/etc/shadow"}});
//     if (!result) { result.error().Print("myapp"); return 1; }
//     tessaline::Fd file = result->TakeDescriptor(0);
// A tool:
//     OSStatus Open(const tessaline::Map &request, tessaline::Reply &reply);
//     const tessaline::CommandRow kCommands[] = {{"open", Open, "my.right"}};
//     int main(int argc, char **argv) {
//         return tessaline::RunHelperTool(argc, argv, kCommands);
//     }
//
// Ownership: every owner here (CF, Fd, Authorization) releases what it holds
// when it goes; moving passes it on; Release() hands it back to C code.
// Descriptors a tool passes belong to the Response; TakeDescriptor (or
// moving an element of descriptors) makes one the caller's.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessaline.h"

namespace tessaline {

// ---- Owners ---------------------------------------------------------------------------------

// Owns one CoreFoundation reference (create/copy rule): released when the
// owner goes.
template <typename Ref>
class CF {
   public:
    CF() = default;
    explicit CF(Ref ref) : ref_(ref) {}  // adopts a reference the caller created
    CF(CF &&other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    CF &operator=(CF &&other) noexcept {
        if (this != &other) Reset(std::exchange(other.ref_, nullptr));
        return *this;
    }
    CF(const CF &) = delete;
    CF &operator=(const CF &) = delete;
    ~CF() { Reset(); }

    Ref Get() const { return ref_; }
    Ref *Out() {  // for a C out-parameter, which must be empty on entry
        Reset();
        return &ref_;
    }
    Ref Release() { return std::exchange(ref_, nullptr); }
    void Reset(Ref ref = nullptr) {
        if (ref_ != nullptr) CFRelease(ref_);
        ref_ = ref;
    }
    explicit operator bool() const { return ref_ != nullptr; }

   private:
    Ref ref_ = nullptr;
};

// Owns one descriptor: closed when the owner goes.
class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Reset(); }

    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
};

// Owns one authorization: freed when the owner goes.
class Authorization {
   public:
    Authorization() = default;
    explicit Authorization(AuthorizationRef ref) : ref_(ref) {}
    Authorization(Authorization &&other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
    Authorization &operator=(Authorization &&other) noexcept {
        if (this != &other) Reset(std::exchange(other.ref_, nullptr));
        return *this;
    }
    Authorization(const Authorization &) = delete;
    Authorization &operator=(const Authorization &) = delete;
    ~Authorization() { Reset(); }

    AuthorizationRef Get() const { return ref_; }
    AuthorizationRef Release() { return std::exchange(ref_, nullptr); }
    void Reset(AuthorizationRef ref = nullptr) {
        if (ref_ != nullptr) (void)AuthorizationFree(ref_, kAuthorizationFlagDefaults);
        ref_ = ref;
    }

   private:
    AuthorizationRef ref_ = nullptr;
};

// ---- Values ---------------------------------------------------------------------------------

class Value;
using Array = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// One property-list value: a Boolean, an integer, a real, a UTF-8 string,
// data, an array or a map with string keys. Dates are not carried.
class Value {
   public:
    using Storage = std::variant<bool, std::int64_t, double, std::string, Data, Array, Map>;

    Value() : storage_(false) {}
    Value(bool value) : storage_(value) {}
    Value(int value) : storage_(std::int64_t{value}) {}
    Value(long value) : storage_(std::int64_t{value}) {}
    Value(long long value) : storage_(std::int64_t{value}) {}
    Value(unsigned value) : storage_(std::int64_t{value}) {}
    Value(double value) : storage_(value) {}
    Value(const char *value) : storage_(std::string(value)) {}
    Value(std::string_view value) : storage_(std::string(value)) {}
    Value(std::string value) : storage_(std::move(value)) {}
    Value(Data value) : storage_(std::move(value)) {}
    Value(Array value) : storage_(std::move(value)) {}
    Value(Map value) : storage_(std::move(value)) {}

    // The value as that kind, or nullptr when it is of another kind.
    const bool *AsBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t *AsInt() const { return std::get_if<std::int64_t>(&storage_); }
    const double *AsReal() const { return std::get_if<double>(&storage_); }
    const std::string *AsString() const { return std::get_if<std::string>(&storage_); }
    const Data *AsData() const { return std::get_if<Data>(&storage_); }
    const Array *AsArray() const { return std::get_if<Array>(&storage_); }
    const Map *AsMap() const { return std::get_if<Map>(&storage_); }

    const Storage &storage() const { return storage_; }
    bool operator==(const Value &other) const { return storage_ == other.storage_; }

   private:
    Storage storage_;
};

// ---- Results --------------------------------------------------------------------------------

// Why a request did not succeed: the Status (number, name, meaning), whether
// it is the command's own (the exchange worked, the tool's command said no)
// or the exchange's, and the tool's diagnostic lines worth showing.
struct Error {
    OSStatus status = noErr;
    bool fromCommand = false;
    std::string diagnostics;

    // "errAuthorizationDenied", "EPIPE"; "" for a value without a name.
    const char *Name() const {
        const char *name = StatusName(status);
        return name != nullptr ? name : "";
    }
    // "the right was denied"
    const char *Meaning() const { return StatusMeaning(status); }
    // "Status -60005 errAuthorizationDenied: the right was denied"
    std::string Describe() const {
        std::string text = "Status " + std::to_string(status);
        if (*Name() != 0) text += std::string(" ") + Name();
        return text + ": " + Meaning();
    }
    // The tool's lines worth showing, then "PROGRAM: " and Describe(), on
    // standard error.
    void Print(const char *program) const {
        fputs(diagnostics.c_str(), stderr);
        fprintf(stderr, "%s: %s\n", program, Describe().c_str());
    }
};

// Either a T or an Error.
template <typename T>
class Result {
   public:
    Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return outcome_.index() == 0; }
    T &operator*() { return std::get<0>(outcome_); }
    const T &operator*() const { return std::get<0>(outcome_); }
    T *operator->() { return &std::get<0>(outcome_); }
    const T *operator->() const { return &std::get<0>(outcome_); }
    const Error &error() const { return std::get<1>(outcome_); }
    // noErr on success, else the error's Status.
    OSStatus status() const { return *this ? noErr : error().status; }

   private:
    std::variant<T, Error> outcome_;
};

namespace detail {

inline Error Failure(OSStatus status) {
    Error error;
    error.status = status;
    return error;
}

inline bool IsReservedKey(std::string_view key) {
    return key == "com.corvane.hsq.Tessaline.TrelSec.FDs" ||
           key == "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber";
}

inline CF<CFStringRef> CreateString(std::string_view text) {
    return CF<CFStringRef>(CFStringCreateWithBytes(
        nullptr, (const UInt8 *)text.data(), (CFIndex)text.size(), kCFStringEncodingUTF8, false));
}

// The CoreFoundation object for value; empty when one cannot be made.
inline CF<CFTypeRef> CreateObject(const Value &value);

inline CF<CFDictionaryRef> CreateDictionary(const Map &map) {
    CF<CFMutableDictionaryRef> dict(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    if (!dict) return {};
    for (const auto &[key, value] : map) {
        CF<CFStringRef> keyString = CreateString(key);
        CF<CFTypeRef> object = CreateObject(value);
        if (!keyString || !object) return {};
        CFDictionarySetValue(dict.Get(), keyString.Get(), object.Get());
    }
    return CF<CFDictionaryRef>(dict.Release());
}

inline CF<CFTypeRef> CreateObject(const Value &value) {
    const Value::Storage &storage = value.storage();
    if (const bool *b = std::get_if<bool>(&storage)) {
        return CF<CFTypeRef>(CFRetain(*b ? kCFBooleanTrue : kCFBooleanFalse));
    }
    if (const std::int64_t *i = std::get_if<std::int64_t>(&storage)) {
        // Integers that fit travel as 32-bit numbers, as the C side writes them.
        if (*i >= INT32_MIN && *i <= INT32_MAX) {
            SInt32 narrow = (SInt32)*i;
            return CF<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberSInt32Type, &narrow));
        }
        SInt64 wide = *i;
        return CF<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberSInt64Type, &wide));
    }
    if (const double *d = std::get_if<double>(&storage)) {
        return CF<CFTypeRef>(CFNumberCreate(nullptr, kCFNumberDoubleType, d));
    }
    if (const std::string *s = std::get_if<std::string>(&storage)) {
        return CF<CFTypeRef>(CreateString(*s).Release());
    }
    if (const Data *data = std::get_if<Data>(&storage)) {
        return CF<CFTypeRef>(CFDataCreate(nullptr, data->data(), (CFIndex)data->size()));
    }
    if (const Array *array = std::get_if<Array>(&storage)) {
        CF<CFMutableArrayRef> result(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        if (!result) return {};
        for (const Value &element : *array) {
            CF<CFTypeRef> object = CreateObject(element);
            if (!object) return {};
            CFArrayAppendValue(result.Get(), object.Get());
        }
        return CF<CFTypeRef>(result.Release());
    }
    return CF<CFTypeRef>(CreateDictionary(std::get<Map>(storage)).Release());
}

inline bool CopyString(CFStringRef string, std::string *text) {
    CFIndex length = CFStringGetLength(string);
    CFIndex byteCount = 0;
    if (CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr,
                         0, &byteCount) != length) {
        return false;
    }
    text->resize((size_t)byteCount);
    return CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                            (UInt8 *)text->data(), byteCount, nullptr) == length;
}

// value as a Value; false for a kind no Value holds (a date, a number
// beyond 64 bits) or a string that does not convert whole.
inline bool CopyValue(CFTypeRef object, Value *value, bool skipReservedKeys = false);

inline bool CopyMap(CFDictionaryRef dict, Map *map, bool skipReservedKeys) {
    CFIndex count = CFDictionaryGetCount(dict);
    std::vector<const void *> keys((size_t)count), values((size_t)count);
    CFDictionaryGetKeysAndValues(dict, keys.data(), values.data());
    for (CFIndex i = 0; i < count; i++) {
        std::string key;
        Value element;
        if (CFGetTypeID(keys[(size_t)i]) != CFStringGetTypeID() ||
            !CopyString((CFStringRef)keys[(size_t)i], &key)) {
            return false;
        }
        if (skipReservedKeys && IsReservedKey(key)) continue;
        if (!CopyValue(values[(size_t)i], &element)) return false;
        (*map)[key] = std::move(element);
    }
    return true;
}

inline bool CopyValue(CFTypeRef object, Value *value, bool skipReservedKeys) {
    CFTypeID type = CFGetTypeID(object);
    if (type == CFBooleanGetTypeID()) {
        *value = Value(CFBooleanGetValue((CFBooleanRef)object) != 0);
    } else if (type == CFNumberGetTypeID()) {
        if (CFNumberIsFloatType((CFNumberRef)object)) {
            double real = 0;
            CFNumberGetValue((CFNumberRef)object, kCFNumberDoubleType, &real);
            *value = Value(real);
        } else {
            SInt64 integer = 0;
            if (!CFNumberGetValue((CFNumberRef)object, kCFNumberSInt64Type, &integer)) return false;
            *value = Value((long long)integer);
        }
    } else if (type == CFStringGetTypeID()) {
        std::string text;
        if (!CopyString((CFStringRef)object, &text)) return false;
        *value = Value(std::move(text));
    } else if (type == CFDataGetTypeID()) {
        const UInt8 *bytes = CFDataGetBytePtr((CFDataRef)object);
        *value = Value(Data(bytes, bytes + CFDataGetLength((CFDataRef)object)));
    } else if (type == CFArrayGetTypeID()) {
        Array array;
        CFIndex count = CFArrayGetCount((CFArrayRef)object);
        for (CFIndex i = 0; i < count; i++) {
            Value element;
            if (!CopyValue(CFArrayGetValueAtIndex((CFArrayRef)object, i), &element)) return false;
            array.push_back(std::move(element));
        }
        *value = Value(std::move(array));
    } else if (type == CFDictionaryGetTypeID()) {
        Map map;
        if (!CopyMap((CFDictionaryRef)object, &map, skipReservedKeys)) return false;
        *value = Value(std::move(map));
    } else {
        return false;
    }
    return true;
}

}  // namespace detail

// The CoreFoundation form of a request, for the C interface.
inline Result<CF<CFDictionaryRef>> ToDictionary(const Map &map) {
    CF<CFDictionaryRef> dict = detail::CreateDictionary(map);
    if (!dict) return detail::Failure(coreFoundationUnknownErr);
    return dict;
}

// The plain values of a dictionary; kCFQErrBadData for what no Value holds.
inline Result<Map> ToMap(CFDictionaryRef dict) {
    Map map;
    if (!detail::CopyMap(dict, &map, false)) return detail::Failure(kCFQErrBadData);
    return map;
}

// ---- The application's side -----------------------------------------------------------------

// What a request brought back: the response's values (without the two
// reserved keys), the descriptors the tool passed, in order, now this
// process's, and every line the tool wrote on standard error.
struct Response {
    Map values;
    std::vector<Fd> descriptors;
    std::string diagnostics;

    // Descriptor index, now the caller's (empty when there is none).
    Fd TakeDescriptor(std::size_t index) {
        return index < descriptors.size() ? std::move(descriptors[index]) : Fd();
    }
};

struct RunOptions {
    // The tool's lines go to standard error as it writes them, instead of
    // being collected (the diagnostics fields then stay empty).
    bool showDiagnostics = false;
};

// A new authorization for this process's real user (asks nothing yet).
inline Result<Authorization> CreateAuthorization() {
    AuthorizationRef ref = nullptr;
    OSStatus err = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
    if (err != noErr) return detail::Failure(err);
    return Authorization(ref);
}

// The path of a valid (root-owned, set-user-ID) copy of the tool whose
// template is templatePath, named toolName in the application-support folder
// sub-folder subFolder of the user, local or system domain; without one, a
// fresh copy in the user's folder, which repairs itself on its first run
// (TrelSecCopyHelperToolURLAndCheck).
inline Result<std::string> FindTool(const std::string &templatePath,
                                    std::string_view toolName = "QuarnHelperTool",
                                    std::string_view subFolder = "Tessaline") {
    CF<CFURLRef> templateURL(CFURLCreateFromFileSystemRepresentation(
        nullptr, (const UInt8 *)templatePath.data(), (CFIndex)templatePath.size(), false));
    CF<CFStringRef> name = detail::CreateString(toolName);
    CF<CFStringRef> folder = detail::CreateString(subFolder);
    CF<CFURLRef> tool;
    char path[1024];
    OSStatus err = CFQError(templateURL.Get());
    if (err == noErr) err = CFQError(name.Get());
    if (err == noErr) err = CFQError(folder.Get());
    if (err == noErr) {
        err = TrelSecCopyHelperToolURLAndCheck(templateURL.Get(), kApplicationSupportFolderType,
                                               folder.Get(), name.Get(), tool.Out());
    }
    if (err == noErr) {
        err = CFQErrorBoolean(
            CFURLGetFileSystemRepresentation(tool.Get(), true, (UInt8 *)path, sizeof(path)));
    }
    if (err != noErr) return detail::Failure(err);
    return std::string(path);
}

// Runs one request in the tool at toolPath with auth: sends it, receives the
// response and its descriptors, waits for the tool. The Response when the
// exchange worked and the command's Status is 0; otherwise the Error, with
// fromCommand telling whose Status it is, and no descriptor left open.
// SIGPIPE is ignored from then on (a tool that goes away early must show as a
// Status, not end the program). The tool's lines are collected (standard
// error is redirected during the call; call it from one thread).
inline Result<Response> Run(const std::string &toolPath, const Authorization &auth,
                            const Map &request, const RunOptions &options = {}) {
    CF<CFDictionaryRef> requestDict = detail::CreateDictionary(request);
    CF<CFURLRef> toolURL(CFURLCreateFromFileSystemRepresentation(
        nullptr, (const UInt8 *)toolPath.data(), (CFIndex)toolPath.size(), false));
    CF<CFDictionaryRef> reply;
    TrelSecDiagnosticsCollector collector = {-1, -1};
    Response response;
    Error error;

    error.status = TrelUNIXIgnoreSIGPIPE();
    if (error.status == noErr && !requestDict) error.status = coreFoundationUnknownErr;
    if (error.status == noErr) error.status = CFQError(toolURL.Get());
    if (error.status == noErr && auth.Get() == nullptr) error.status = errAuthorizationInvalidRef;
    if (error.status != noErr) return error;

    if (!options.showDiagnostics) TrelSecBeginCollectingDiagnostics(&collector);
    error.status = TrelSecExecuteRequestInHelperTool(toolURL.Get(), auth.Get(), requestDict.Get(),
                                                     reply.Out());
    if (!options.showDiagnostics) {
        char *lines = nullptr;
        char *important = nullptr;
        if (TrelSecEndCollectingDiagnostics(&collector, &lines) == noErr) {
            response.diagnostics = lines;
            if (TrelSecCopyImportantDiagnostics(lines, &important) == noErr) {
                error.diagnostics = important;
            }
        }
        free(important);
        free(lines);
    }
    if (error.status == noErr) {
        error.status = TrelSecGetErrorFromResponse(reply.Get());
        error.fromCommand = true;
    }
    // Every descriptor becomes an owner first, so that none can leak below.
    while (error.status == noErr) {
        int fd = -1;
        CFDictionaryRef current = reply.Release();
        OSStatus taken = TrelSecResponseTakeDescriptor(&current, 0, &fd);
        reply.Reset(current);
        if (taken != noErr) break;
        response.descriptors.emplace_back(fd);
    }
    if (error.status == noErr && !detail::CopyMap(reply.Get(), &response.values, true)) {
        error.status = kCFQErrBadData;
        error.fromCommand = false;
    }
    // On failure the response's remaining descriptors go with it.
    TrelSecReleaseResponseAndDescriptors(reply.Release());
    if (error.status != noErr) return error;
    return response;
}

// Run with a new authorization made for this one request.
inline Result<Response> Run(const std::string &toolPath, const Map &request,
                            const RunOptions &options = {}) {
    Result<Authorization> auth = CreateAuthorization();
    if (!auth) return auth.error();
    return Run(toolPath, *auth, request, options);
}

// ---- The tool's side ------------------------------------------------------------------------

// What a command answers besides its Status: values for the response, and
// descriptors the framework sends after it and then closes.
struct Reply {
    Map values;
    std::vector<Fd> descriptors;

    void AddDescriptor(Fd fd) { descriptors.push_back(std::move(fd)); }
};

// A command: called with the request's values (the reserved keys removed)
// and the effective user ID equal to the real one, after its row's right was
// obtained. Raise privilege with TrelSecSetPrivilegedEUID only for the
// privileged step; the framework lowers it again. The Status reaches the
// application inside the response.
using Command = OSStatus (*)(const Map &request, Reply &reply);

// A row: the exact command name, the command, and the right it needs
// (nullptr: none, or checked by the command itself).
struct CommandRow {
    const char *commandName;
    Command command;
    const char *rightName;
};

namespace detail {

inline const CommandRow *gCommandRows = nullptr;
inline std::size_t gCommandRowCount = 0;

// The C table's one procedure: the C dispatcher has chosen the row by name
// and obtained its right; this finds the same (first) row by name again and
// runs its command over plain values.
inline OSStatus RunCommandRow(AuthorizationRef, CFDictionaryRef request,
                              CFDictionaryRef *response) {
#if defined(__cpp_exceptions)
    try {
#endif
        Map values;
        Reply reply;
        std::string name;
        const CommandRow *row = nullptr;
        CFTypeRef nameString = CFDictionaryGetValue(request, kTrelSecCommandNameKey);
        if (nameString == nullptr || CFGetTypeID(nameString) != CFStringGetTypeID() ||
            !CopyString((CFStringRef)nameString, &name)) {
            return paramErr;
        }
        for (std::size_t i = 0; i < gCommandRowCount && row == nullptr; i++) {
            if (name == gCommandRows[i].commandName) row = &gCommandRows[i];
        }
        if (row == nullptr) return paramErr;
        if (!CopyMap(request, &values, true)) return paramErr;

        OSStatus status = row->command(values, reply);

        CF<CFDictionaryRef> answer = CreateDictionary(reply.values);
        if (!answer) return coreFoundationUnknownErr;
        CFDictionaryRef built = answer.Release();
        for (Fd &fd : reply.descriptors) {
            // The descriptor belongs to the call on every path.
            OSStatus err = TrelSecResponseAddDescriptor(&built, fd.Release());
            if (err != noErr) {
                TrelSecReleaseResponseAndDescriptors(built);
                return err;
            }
        }
        *response = built;
        return status;
#if defined(__cpp_exceptions)
    } catch (const std::bad_alloc &) {
        return memFullErr;
    }
#endif
}

}  // namespace detail

// A tool's whole life (TrelSecRunHelperTool) serving the rows of commands;
// returns the exit status. Each row's right is checked before its command.
template <std::size_t N>
int RunHelperTool(int argc, char **argv, const CommandRow (&commands)[N]) {
    // One C row per command, all reaching the same procedure, so that the
    // names and rights are checked in exactly one place.
    static TrelSecCommandTableEntry table[N + 1];
    for (std::size_t i = 0; i < N; i++) {
        table[i] = {commands[i].commandName, detail::RunCommandRow, commands[i].rightName};
    }
    table[N] = {nullptr, nullptr, nullptr};
    detail::gCommandRows = commands;
    detail::gCommandRowCount = N;
    return TrelSecRunHelperToolWithCommandTable(argc, argv, table);
}

}  // namespace tessaline
