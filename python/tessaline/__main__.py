"""python3 -m tessaline [--tool PATH] [--verbose] load|unload NAME

Loads or unloads the system daemon /Library/LaunchDaemons/NAME.plist through
the installed tool (a valid copy found or installed, as find_tool does), and
prints "loaded NAME"; after a failure, the tool's lines and the Status."""

import argparse
import sys

import tessaline

try:
    # Written by the install: the installed tool's template, as the C library knows it.
    from tessaline._paths import HELPER_TOOL as TEMPLATE
except ImportError:  # run from the source tree
    TEMPLATE = "/usr/libexec/tessaline/QuarnHelperTool"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tessaline")
    parser.add_argument("--tool", help="run this tool instead of a valid copy of the installed one")
    parser.add_argument("--template", default=TEMPLATE, help="the installed tool (%(default)s)")
    parser.add_argument("--verbose", action="store_true", help="show every line of the tool")
    parser.add_argument("command", choices=["load", "unload"])
    parser.add_argument("name")
    options = parser.parse_args(argv)
    # [run-request]
    try:
        tool = options.tool or tessaline.find_tool(options.template)
        request = {"CommandName": options.command, "DaemonPList": options.name}
        with tessaline.run(tool, request, show_diagnostics=options.verbose):
            print("%sed %s" % (options.command, options.name))
    except tessaline.TessalineError as error:
        # The tool's lines worth showing, then the Status, its name and meaning.
        sys.stderr.write(error.diagnostics)
        print("tessaline: %s" % error, file=sys.stderr)
        return 1
    # [run-request]
    return 0


if __name__ == "__main__":
    sys.exit(main())
