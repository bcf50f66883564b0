// Prints "| VALUE | `NAME` | MEANING |" for each Status given as an argument,
// as the guide's Status table shows it; built by the staged-install test
// against the installed header and libraries.
#include <stdio.h>
#include <stdlib.h>
#include <tessaline/tessaline.h>

int main(int argc, char *argv[]) {
    for (int i = 1; i < argc; i++) {
        OSStatus status = (OSStatus)strtol(argv[i], NULL, 10);
        const char *name = StatusName(status);
        printf("| %d | `%s` | %s |\n", (int)status, name != NULL ? name : "(none)",
               StatusMeaning(status));
    }
    return 0;
}
