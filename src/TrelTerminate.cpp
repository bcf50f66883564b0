// The terminate handler of the set-user-ID programs. The C++ run-time's own
// handler names the pending exception's type, which links its whole symbol
// demangler into every program that could reach std::terminate. Our
// programs throw nothing, so the name would never be useful: one fixed line
// and abort() are all a privileged program needs, and its image stays
// smaller and quicker to start.
#include <stdlib.h>
#include <unistd.h>

namespace __gnu_cxx {

// Replaces the run-time's handler of the same name (the default value of the
// terminate handler), so that its file and the demangler are never linked.
void __verbose_terminate_handler() {
    static const char kLine[] = "terminate called\n";
    ssize_t ignored = write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    (void)ignored;  // about to abort: nothing else to do
    abort();
}

}  // namespace __gnu_cxx
