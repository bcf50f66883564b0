// The wire vectors under tests/vectors, which the Python module's tests
// check too: the C library must produce exactly these bytes (and accept
// them), so that both sides agree byte for byte. With TESSALINE_WRITE_VECTORS
// set, the test writes the files instead (after a deliberate format change).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <tessaline/tessaline.hpp>

#include "TrelSecurityPrivate.h"

namespace {

std::string VectorPath(const char *name) {
    return std::string(VECTORS_DIR) + "/" + name;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Compares bytes with the vector file, or writes it when asked to.
void ExpectVector(const char *name, const std::string &bytes) {
    if (getenv("TESSALINE_WRITE_VECTORS") != nullptr) {
        std::ofstream(VectorPath(name), std::ios::binary) << bytes;
    }
    EXPECT_EQ(ReadFile(VectorPath(name)), bytes) << name;
}

// Everything the C writer writes through the framing (the same dictionary
// as in tests/python/test_wire.py).
tessaline::Map VectorRequest() {
    tessaline::Data bytes;
    for (int i = 0; i < 100; i++) bytes.push_back((std::uint8_t)i);
    return {
        {"CommandName", "open"},
        {"Path", "/etc/shadow & <more>\r\t"},
        {"Count", 7},
        {"Big", 5000000000LL},
        {"Negative", -50},
        {"Yes", true},
        {"No", false},
        {"Half", 0.5},
        {"Hundred", 100.0},
        {"Large", 1e20},
        {"Tiny", 1e-7},
        {"Bytes", bytes},
        {"Empty", tessaline::Data()},
        {"List", tessaline::Array{1, "two", tessaline::Array(), tessaline::Map()}},
        {"Nested", tessaline::Map{{"a", tessaline::Map{{"b", "c"}}}}},
        {"Unicode",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x9c\x93"},
    };
}

// The framed message WriteDictionaryToDescriptor sends for dict.
std::string Framed(CFDictionaryRef dict) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(WriteDictionaryToDescriptor(dict, pair[0]), 0);
    close(pair[0]);
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = read(pair[1], buffer, sizeof(buffer))) > 0;) {
        bytes.append(buffer, (size_t)got);
    }
    close(pair[1]);
    return bytes;
}

TEST(WireVectors, RequestFrameIsTheCWritersBytes) {
    auto dict = tessaline::ToDictionary(VectorRequest());
    ASSERT_TRUE(dict);
    std::string framed = Framed(dict->Get());
    ExpectVector("request.frame", framed);

    // And it reads back to the same values.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(write(pair[0], framed.data(), framed.size()), (ssize_t)framed.size());
    CFDictionaryRef read = NULL;
    ASSERT_EQ(CopyDictionaryFromDescriptor(pair[1], &read), 0);
    auto values = tessaline::ToMap(read);
    ASSERT_TRUE(values);
    EXPECT_TRUE(*values == VectorRequest());
    CFRelease(read);
    close(pair[0]);
    close(pair[1]);
}

TEST(WireVectors, ResponseFrameListsTwoDescriptors) {
    auto dict = tessaline::ToDictionary({
        {"com.corvane.hsq.Tessaline.TrelSec.ErrorNumber", 0},
        {"com.corvane.hsq.Tessaline.TrelSec.FDs", tessaline::Array{5, 9}},
        {"Reply", "ok"},
    });
    ASSERT_TRUE(dict);
    ExpectVector("response.frame", Framed(dict->Get()));
}

// Dates, which the C++ values do not carry but Python's do: whole seconds,
// the fraction dropped, four-digit years.
TEST(WireVectors, DatesFrame) {
    CFDateRef early = CFDateCreate(NULL, -62987576155.0);  // 0005-01-02T03:04:05Z
    CFDateRef late = CFDateCreate(NULL, 819277200.75);     // 2026-12-18T09:00:00.75Z
    const void *keys[] = {CFSTR("Early"), CFSTR("Late")};
    const void *values[] = {early, late};
    CFDictionaryRef dict = CFDictionaryCreate(NULL, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    ASSERT_NE(dict, nullptr);
    ExpectVector("dates.frame", Framed(dict));
    CFRelease(dict);
    CFRelease(early);
    CFRelease(late);
}

// The form for user 0 and the session 00 01 .. 0f: the C library accepts it
// (this test runs as root) and makes exactly these bytes again from the
// authorization it became; a garbled check value is refused.
TEST(WireVectors, AuthorizationForm) {
    ASSERT_EQ(getuid(), 0u);
    std::string vector = ReadFile(VectorPath("authorization-form.bin"));
    AuthorizationExternalForm external;
    AuthorizationRef auth = NULL;
    ASSERT_EQ(vector.size(), sizeof(external.bytes));
    memcpy(external.bytes, vector.data(), vector.size());
    ASSERT_EQ(AuthorizationCreateFromExternalForm(&external, &auth), 0);
    AuthorizationExternalForm again;
    EXPECT_EQ(AuthorizationMakeExternalForm(auth, &again), 0);
    EXPECT_EQ(std::string(again.bytes, sizeof(again.bytes)), vector);
    AuthorizationFree(auth, kAuthorizationFlagDefaults);
    auth = NULL;
    vector[28] ^= 1;
    memcpy(external.bytes, vector.data(), vector.size());
    EXPECT_EQ(AuthorizationCreateFromExternalForm(&external, &auth), errAuthorizationInvalidRef);
}

// What one descriptor message is on Linux x86_64, as TrelUNIXWriteDescriptor
// sends it: "data=44 level=1 type=1 cmsg_len=20 controllen=24".
TEST(WireVectors, DescriptorMessage) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ASSERT_EQ(TrelUNIXWriteDescriptor(pair[0], 0), 0);
    char data = 0;
    alignas(struct cmsghdr) char control[256];
    struct iovec iov = {&data, 1};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ASSERT_EQ(recvmsg(pair[1], &msg, MSG_CMSG_CLOEXEC), 1);
    struct cmsghdr *header = CMSG_FIRSTHDR(&msg);
    ASSERT_NE(header, nullptr);
    char text[128];
    snprintf(text, sizeof(text), "data=%02x level=%d type=%d cmsg_len=%zu controllen=%zu\n",
             (unsigned)(unsigned char)data, header->cmsg_level, header->cmsg_type,
             (size_t)header->cmsg_len, (size_t)msg.msg_controllen);
    ExpectVector("descriptor-message.txt", text);
    int received = -1;
    memcpy(&received, CMSG_DATA(header), sizeof(int));
    EXPECT_GE(received, 0);
    close(received);
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
