// tessaline: loads or unloads a daemon through the Tessaline helper tool,
// and tells whether one is loaded.
//
// The command line: options, then one subcommand from kSubcommands with its
// operand. A new subcommand is one row of that table and one function.
// Exit codes are the ClientExit values (Client.h), listed in --help and in
// tessaline(1).
#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "Authorization.h"
#include "Client.h"

namespace {

// In this file the default is only text for PrintHelp: without --tool, main leaves toolPath NULL
// rather than filling this in.
const char *const kDefaultTool = TESSALINE_DEFAULT_TOOL;
const char *const kVersion = TESSALINE_VERSION;

// How many words may follow the subcommand. main enforces it before run is called, and no kind
// accepts more than one.
enum Operand { kOperandNone, kOperandRequired, kOperandOptional };

struct Subcommand {
    const char *name;
    Operand operand;
    const char *operandName;  // for the usage lines
    bool usesOptions;         // its usage line shows [OPTIONS]
    const char *summary;      // after the name padded to 8 columns and a blank
    // operand is NULL when the user gave none, which main lets through only for kOperandNone and
    // kOperandOptional. The return value becomes the exit status of the process.
    int (*run)(const ClientOptions *options, const char *operand);
};

// Administration of the authorizer: check the policy (like visudo -c).
int RunCheckPolicy(const ClientOptions *, const char *file) {
    return AuthPolicyCheckFile(file, 2) ? kExitOK : kExitFailed;
}

// Declared ahead because RunRights reports a bad operand through it, before its definition below.
int UsageError(const char *message, const char *detail);

// What the policy grants the caller (like sudo -l).
int RunRights(const ClientOptions *, const char *format) {
    // The table can say that an operand is optional but not which words are allowed, so the word
    // is checked here. "--json" arrives as an operand because option parsing has already stopped
    // at "rights".
    if (format != NULL && strcmp(format, "--json") != 0) {
        return UsageError("unknown option for rights: ", format);
    }
    return AuthorizationPrintRights(format != NULL, 1, 2) == 0 ? kExitOK : kExitFailed;
}

// Forget the remembered authentication (like sudo -k).
int RunForget(const ClientOptions *, const char *) {
    return AuthorizationForgetRemembered() == 0 ? kExitOK : kExitFailed;
}

// The dashes belong to the name: FindSubcommand compares the whole word, while kOptions skips them
// with "+ 2", since getopt_long wants "forget".
const char kForgetCommand[] = "--forget";

// The order of the rows is the order in the usage and help texts. Names must be unique, because
// the search takes the first match.
const Subcommand kSubcommands[] = {
    {"load", kOperandRequired, "NAME", true,
     "load the daemon described by /Library/LaunchDaemons/NAME.plist", RunLoad},
    {"unload", kOperandRequired, "NAME", true, "unload that daemon", RunUnload},
    {"status", kOperandRequired, "NAME", true,
     "tell whether that daemon is loaded (no password needed)", RunStatus},
    {"check-policy", kOperandOptional, "FILE", false,
     " check the policy file (default: the installed one) and print\n"
     "           each mistake as FILE:LINE: message, like visudo -c",
     RunCheckPolicy},
    {"rights", kOperandOptional, "--json", false,
     "list the rights the policy knows as they apply to you: rule,\n"
     "           backend, the line that decides, and whether an authentication\n"
     "           is remembered for this terminal session, like sudo -l (never\n"
     "           asks for a password; --json: one JSON array)",
     RunRights},
    {kForgetCommand, kOperandNone, "", false,
     "forget the authentication remembered for this terminal session,\n"
     "           like sudo -k",
     RunForget},
};

// Exact, case-sensitive match; NULL when there is none. main also uses it to notice a subcommand
// standing where the path of --tool should be.
const Subcommand *FindSubcommand(const char *name) {
    for (const Subcommand &row : kSubcommands) {
        if (strcmp(row.name, name) == 0) return &row;
    }
    return NULL;
}

void PrintUsage(FILE *stream) {
    fprintf(stream, "Usage:");
    for (const Subcommand &row : kSubcommands) {
        bool optional = row.operand == kOperandOptional;
        // Later rows get six blanks plus the one in the format, which lines them up under the
        // first, after "Usage:". An optional operand is bracketed: "tessaline rights [--json]".
        fprintf(stream, "%s tessaline %s%s%s%s%s%s\n", &row == &kSubcommands[0] ? "" : "      ",
                row.usesOptions ? "[OPTIONS] " : "", row.name,
                row.operand == kOperandNone ? "" : " ", optional ? "[" : "",
                row.operand == kOperandNone ? "" : row.operandName, optional ? "]" : "");
    }
}

void PrintHelp(void) {
    PrintUsage(stdout);
    printf(
        "       tessaline --help | -h | --version\n"
        "\n"
        "Commands:\n");
    // The summary starts at column 11 (2 blanks, 8 for the name, 1 blank), so continuation lines
    // inside a summary carry 11 blanks of their own.
    for (const Subcommand &row : kSubcommands) printf("  %-8s %s\n", row.name, row.summary);
    // The arguments must keep the order of the placeholders: the tool path first, then the six
    // exit codes as their lines are listed.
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

// The options before the subcommand. getopt_long stops at the first
// operand ("+"), which is the subcommand; "--forget" is one too.
enum OptionCode { kOptionTool = 256, kOptionVersion, kOptionForget };

// Codes from 256 up cannot collide with the characters getopt_long returns, such as 'h', ':' or
// '?'. The zero row ends the table.
const struct option kOptions[] = {
    {"help", no_argument, NULL, 'h'},
    {"verbose", no_argument, NULL, 'v'},
    {"tool", required_argument, NULL, kOptionTool},
    {"version", no_argument, NULL, kOptionVersion},
    {kForgetCommand + 2, no_argument, NULL, kOptionForget},
    {NULL, 0, NULL, 0},
};

const char kToolNeedsPath[] = "--tool needs the path of a helper tool: --tool PATH";

}  // namespace

int main(int argc, char *argv[]) {
    ClientOptions options = {NULL, false};
    const char *commandName = NULL;
    int option;

    opterr = 0;  // the messages are ours
    // The ":" after "+" makes a missing argument come back as ':' instead of '?'. Words after the
    // subcommand are never parsed as options: "load -v demo" counts as two operands and is
    // refused.
    while (commandName == NULL &&
           (option = getopt_long(argc, argv, "+:hv", kOptions, NULL)) != -1) {
        switch (option) {
            case 'h':
                PrintHelp();
                return kExitOK;
            case kOptionVersion:
                printf("tessaline %s\n", kVersion);
                return kExitOK;
            case 'v':
                options.verbose = true;
                break;
            case kOptionTool:
                // "--tool load demo" forgot the path: "load" is not one.
                if (optarg[0] == 0 || FindSubcommand(optarg) != NULL) {
                    return UsageError(kToolNeedsPath, "");
                }
                // Points into argv, so nothing is to be freed. If --tool is repeated, the last one
                // wins.
                options.toolPath = optarg;
                break;
            case kOptionForget:
                // Taken from the constant, not from argv, because getopt_long also accepts
                // abbreviations such as "--forg", which FindSubcommand would not match. Setting it
                // ends the loop.
                commandName = kForgetCommand;
                break;
            // --tool is the only option that takes an argument, so this can mean no other.
            case ':':
                return UsageError(kToolNeedsPath, "");
            default:
                // optopt holds the character of an unknown short option and is 0 for an unknown
                // long one. In "-xv", optind has not yet moved past the word, so argv[optind - 1]
                // would name the word before it.
                if (optopt != 0) {
                    char shortOption[] = {'-', (char)optopt, 0};
                    return UsageError("unknown option ", shortOption);
                }
                return UsageError("unknown option ", argv[optind - 1]);
        }
    }
    int i = optind;
    if (commandName == NULL) {
        if (i >= argc) return UsageError("no command given (load, unload or status)", "");
        commandName = argv[i];
    } else {
        // getopt_long has already stepped past "--forget"; stepping back makes i the index of the
        // subcommand on both paths, so operands start at i + 1.
        i--;  // the operands follow --forget
    }
    const Subcommand *command = FindSubcommand(commandName);
    if (command == NULL) return UsageError("unknown command ", commandName);
    // For "tessaline -v load demo", argc is 4 and i is 2, which leaves 1 operand, argv[3].
    int operands = argc - i - 1;
    if (command->operand == kOperandRequired && operands == 0) {
        // This message has more parts than UsageError takes, so it is printed here and the empty
        // message below adds just the hint and the exit code.
        fprintf(stderr, "tessaline: %s needs a %s: tessaline %s %s\n", command->name,
                command->operandName, command->name, command->operandName);
        return UsageError("", "");
    }
    if ((command->operand == kOperandNone && operands != 0) || operands > 1) {
        return UsageError("too many arguments after ", command->name);
    }
    return command->run(&options, operands == 1 ? argv[i + 1] : NULL);
}
