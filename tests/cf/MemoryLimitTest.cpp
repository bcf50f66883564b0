// Each ~1 MiB benchmark shape is parsed by a child process under the tool's
// 6 MiB RLIMIT_DATA: it must parse (the shapes are the design budget), and a
// pathological document must give NULL; nothing may crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "PlistShapes.h"

namespace {

// Runs the child on doc; returns its wait status.
int RunChild(const std::string &doc, std::string *errors) {
    int in[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        execl(CF_RLIMIT_PARSE, CF_RLIMIT_PARSE, (char *)NULL);
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < doc.size()) {
        ssize_t n = write(in[1], doc.data() + done, doc.size() - done);
        if (n <= 0) break;  // the child may stop reading early
        done += (size_t)n;
    }
    close(in[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) errors->append(buffer, (size_t)n);
    close(err[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

}  // namespace

TEST(CFMemoryLimit, BenchmarkShapesParseUnderSixMiB) {
    for (const plist_shapes::Shape &shape : plist_shapes::All()) {
        SCOPED_TRACE(shape.name);
        std::string doc = shape.make();
        ASSERT_LE(doc.size(), plist_shapes::kBodyLimit);
        std::string errors;
        int status = RunChild(doc, &errors);
        ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
        if (WEXITSTATUS(status) == 2 && !CF_RLIMIT_STATIC) {
            // A dynamically linked, sanitized child spends the limit on its
            // runtime before reading anything: only the static build has the
            // tool's real conditions.
            GTEST_SKIP() << "child cannot start under 6 MiB in this build";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
        printf("%-14s %8zu bytes: %s", shape.name, doc.size(), errors.c_str());
    }
}

TEST(CFMemoryLimit, PathologicalDocumentsGiveNullWithoutCrashing) {
    const std::string head = plist_shapes::kHead;
    const struct {
        const char *name;
        std::string doc;
    } kRows[] = {
        {"tiny strings", plist_shapes::Fill("<array>", "</array>\n", plist_shapes::kBodyLimit,
                                            [](size_t i, plist_shapes::Rng &) {
                                                return "<string>" + std::to_string(i % 10) +
                                                       "</string>";
                                            })},
        {"deep arrays",
         [&] {
             std::string d = head;
             while (d.size() + 7 <= plist_shapes::kBodyLimit) d += "<array>";
             return d;
         }()},
        {"one huge name", head + "<" + std::string(1000000, 'a') + "/></plist>"},
    };
    for (const auto &row : kRows) {
        SCOPED_TRACE(row.name);
        std::string errors;
        int status = RunChild(row.doc, &errors);
        ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
        if (WEXITSTATUS(status) == 2 && !CF_RLIMIT_STATIC) {
            GTEST_SKIP() << "child cannot start under 6 MiB in this build";
        }
        EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << errors;
    }
}
