// Runs each case named on the command line through the C++ interface against
// the tool given first, one line per case (the same lines as api_probe.py):
//   CASE ok VALUES collected files=CONTENT|CONTENT
//   CASE error STATUS NAME command|exchange
// and "leaked" when a descriptor more is open after a case than before.
#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <tessaline/tessaline.hpp>

namespace {

int CountOpenDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == NULL) return -1;
    for (struct dirent *entry; (entry = readdir(dir)) != NULL;) count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

std::string Show(const tessaline::Value &value) {
    if (const bool *b = value.AsBool()) return *b ? "true" : "false";
    if (const std::int64_t *i = value.AsInt()) return std::to_string(*i);
    if (const std::string *s = value.AsString()) return *s;
    return "?";
}

std::string Contents(int fd) {
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;)
        text.append(buffer, (size_t)got);
    return text;
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string tool = argc > 1 ? argv[1] : "";
    for (int i = 2; i < argc; i++) {
        std::string name = argv[i];
        std::string path = name == "missing-tool" ? tool + ".missing" : tool;
        int before = CountOpenDescriptors();
        std::string line = name;
        {
            auto result = tessaline::Run(
                path,
                {{"CommandName", name == "missing-tool" ? "plain" : name}, {"Text", "hello"}});
            if (result) {
                line += " ok";
                for (const auto &[key, value] : result->values)
                    line += " " + key + "=" + Show(value);
                // The tool's start-up lines were collected, not shown.
                line += result->diagnostics.find("nice return value") != std::string::npos
                            ? " collected"
                            : " not-collected";
                line += " files=";
                for (std::size_t n = 0; n < result->descriptors.size(); n++) {
                    tessaline::Fd file = result->TakeDescriptor(n);
                    line += (n > 0 ? "|" : "") + Contents(file.Get());
                }
            } else {
                const tessaline::Error &error = result.error();
                line += " error " + std::to_string(error.status) + " " + error.Name() +
                        (error.fromCommand ? " command" : " exchange");
            }
        }
        if (CountOpenDescriptors() != before) line += " leaked";
        printf("%s\n", line.c_str());
    }
    return 0;
}
