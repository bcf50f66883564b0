// tessaline: loads or unloads a daemon through the Tessaline helper tool,
// and tells whether one is loaded.
//
// The command line: options, then one subcommand from kSubcommands with its
// operand. A new subcommand is one row of that table and one function.
// Exit codes are the ClientExit values (Client.h), listed in --help and in
// tessaline(1).
#include <stdio.h>
#include <string.h>

#include "Authorization.h"
#include "Client.h"

namespace {

const char *const kDefaultTool = TESSALINE_DEFAULT_TOOL;
const char *const kVersion = TESSALINE_VERSION;

enum Operand { kOperandNone, kOperandRequired, kOperandOptional };

struct Subcommand {
    const char *name;
    Operand operand;
    const char *operandName;  // for the usage lines
    const char *summary;
    int (*run)(const ClientOptions *options, const char *operand);
};

const Subcommand kSubcommands[] = {
    {"load", kOperandRequired, "NAME",
     "load the daemon described by /Library/LaunchDaemons/NAME.plist", RunLoad},
    {"unload", kOperandRequired, "NAME", "unload that daemon", RunUnload},
    {"status", kOperandRequired, "NAME", "tell whether that daemon is loaded (no password needed)",
     RunStatus},
};

const Subcommand *FindSubcommand(const char *name) {
    for (const Subcommand &row : kSubcommands) {
        if (strcmp(row.name, name) == 0) return &row;
    }
    return NULL;
}

void PrintUsage(FILE *stream) {
    fprintf(stream, "Usage:");
    for (const Subcommand &row : kSubcommands) {
        fprintf(stream, "%s tessaline [OPTIONS] %s%s%s%s\n",
                &row == &kSubcommands[0] ? "" : "      ", row.name,
                row.operand == kOperandNone ? "" : " ", row.operand == kOperandOptional ? "[" : "",
                row.operand == kOperandNone ? "" : row.operandName);
    }
}

void PrintHelp(void) {
    PrintUsage(stdout);
    printf(
        "       tessaline check-policy [FILE]\n"
        "       tessaline rights [--json]\n"
        "       tessaline --forget\n"
        "       tessaline --help | -h | --version\n"
        "\n"
        "Commands:\n");
    for (const Subcommand &row : kSubcommands) printf("  %-8s %s\n", row.name, row.summary);
    printf(
        "  check-policy  check the policy file (default: the installed one) and print\n"
        "           each mistake as FILE:LINE: message, like visudo -c\n"
        "  rights   list the rights the policy knows as they apply to you: rule,\n"
        "           backend, the line that decides, and whether an authentication\n"
        "           is remembered for this terminal session, like sudo -l (never\n"
        "           asks for a password; --json: one JSON array)\n"
        "  --forget forget the authentication remembered for this terminal session,\n"
        "           like sudo -k\n");
    printf(
        "\n"
        "load and unload ask the helper tool for the right\n"
        "\"com.corvane.hsq.Tessaline.TrelSecurity.TestTool\" (you may be asked for your\n"
        "password on this terminal), then run as root:\n"
        "    /usr/bin/sudo /bin/launchctl load|unload /Library/LaunchDaemons/NAME.plist\n"
        "and wait for it. NAME must not be empty and must not contain \"/\".\n"
        "On success they print one line (\"loaded NAME\"). On failure they print the\n"
        "lines of the tool, sudo and launchctl, then one sentence saying what happened,\n"
        "then the Status (number, name and meaning).\n"
        "\n"
        "Options:\n"
        "  --tool PATH    the helper tool to run. Default: a valid copy of\n"
        "                   %s\n"
        "                 found in the standard folders, or else a copy installed into\n"
        "                 ~/.local/share/Tessaline that repairs itself on its first run\n"
        "                 (removed again if that repair is refused)\n"
        "  -v, --verbose  also show the tool's lines and both Statuses on success\n"
        "  -h, --help     show this text\n"
        "  --version      show the version\n"
        "\n"
        "Exit status:\n"
        "  %d  done (status: the daemon is loaded)\n"
        "  %d  the daemon command failed: sudo or launchctl said why\n"
        "  %d  usage error, or a daemon name the tool refuses\n"
        "  %d  status: the daemon is not loaded\n"
        "  %d  not authorized: refused, cancelled, or no terminal to ask on\n"
        "  %d  the helper tool is missing, could not be started, failed, or its answer\n"
        "      could not be read\n"
        "\n"
        "See tessaline(1).\n",
        kDefaultTool, kExitOK, kExitFailed, kExitUsage, kExitNotLoaded, kExitNotAuthorized,
        kExitToolProblem);
}

// message and detail ("" for none: the line was printed already).
int UsageError(const char *message, const char *detail) {
    if (message[0] != 0) fprintf(stderr, "tessaline: %s%s\n", message, detail);
    fprintf(stderr, "Try 'tessaline --help' for more information.\n");
    return kExitUsage;
}

}  // namespace

int main(int argc, char *argv[]) {
    ClientOptions options = {NULL, false};
    int i = 1;

    // Administration of the authorizer: "check-policy [FILE]" (like visudo -c),
    // "rights [--json]" (like sudo -l) and "--forget" (like sudo -k).
    if (argc >= 2 && argc <= 3 && strcmp(argv[1], "check-policy") == 0) {
        return AuthPolicyCheckFile(argc == 3 ? argv[2] : NULL, 2) ? kExitOK : kExitFailed;
    }
    if (argc >= 2 && argc <= 3 && strcmp(argv[1], "rights") == 0) {
        if (argc == 3 && strcmp(argv[2], "--json") != 0) {
            return UsageError("unknown option for rights: ", argv[2]);
        }
        return AuthorizationPrintRights(argc == 3, 1, 2) == 0 ? kExitOK : kExitFailed;
    }
    if (argc == 2 && strcmp(argv[1], "--forget") == 0) {
        return AuthorizationForgetRemembered() == 0 ? kExitOK : kExitFailed;
    }
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            PrintHelp();
            return kExitOK;
        } else if (strcmp(arg, "--version") == 0) {
            printf("tessaline %s\n", kVersion);
            return kExitOK;
        } else if (strcmp(arg, "--verbose") == 0 || strcmp(arg, "-v") == 0) {
            options.verbose = true;
        } else if (strcmp(arg, "--tool") == 0) {
            // "--tool load demo" forgot the path: "load" is not one.
            if (i + 1 >= argc || FindSubcommand(argv[i + 1]) != NULL || argv[i + 1][0] == 0) {
                return UsageError("--tool needs the path of a helper tool: --tool PATH", "");
            }
            options.toolPath = argv[++i];
        } else if (strncmp(arg, "--tool=", 7) == 0) {
            if (arg[7] == 0) {
                return UsageError("--tool needs the path of a helper tool: --tool PATH", "");
            }
            options.toolPath = arg + 7;
        } else if (strcmp(arg, "--") == 0) {
            i++;
            break;
        } else {
            return UsageError("unknown option ", arg);
        }
    }
    if (i >= argc) return UsageError("no command given (load, unload or status)", "");
    const Subcommand *command = FindSubcommand(argv[i]);
    if (command == NULL) return UsageError("unknown command ", argv[i]);
    int operands = argc - i - 1;
    if (command->operand == kOperandRequired && operands == 0) {
        fprintf(stderr, "tessaline: %s needs a %s: tessaline %s %s\n", command->name,
                command->operandName, command->name, command->operandName);
        return UsageError("", "");
    }
    if ((command->operand == kOperandNone && operands != 0) || operands > 1) {
        return UsageError("too many arguments after ", command->name);
    }
    return command->run(&options, operands == 1 ? argv[i + 1] : NULL);
}
