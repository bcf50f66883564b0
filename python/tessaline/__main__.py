"""python3 -m tessaline [--tool PATH] [--verbose] load|unload NAME

Loads or unloads the system daemon /Library/LaunchDaemons/NAME.plist through
the installed tool: its socket when the service manager serves one (socket
mode), else a valid copy found or installed, as find_tool does; prints
"loaded NAME"; after a failure, the tool's lines and the Status. --verbose
also says which way the request went."""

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
        tool = options.tool or options.template
        # A socket needs no copy of the tool: nothing to find or install.
        if not tessaline.has_socket(tool):
            tool = options.tool or tessaline.find_tool(options.template)
        request = {"CommandName": options.command, "DaemonPList": options.name}
        with tessaline.run(tool, request, show_diagnostics=options.verbose) as response:
            print_route(options, response.route, tool)
            print("%sed %s" % (options.command, options.name))
    except tessaline.TessalineError as error:
        print_route(options, error.route, tool)
        # The tool's lines worth showing, then the Status, its name and meaning.
        sys.stderr.write(error.diagnostics)
        print("tessaline: %s" % error, file=sys.stderr)
        return 1
    # [run-request]
    return 0


def print_route(options, route, tool):
    """Which way the request went (--verbose), as the C client says it."""
    if not options.verbose or route is None:
        return
    if route == tessaline.ROUTE_SOCKET:
        print(
            "tessaline: the request went to the tool's socket"
            " (socket mode: the service manager started the tool)",
            file=sys.stderr,
        )
    else:
        print("tessaline: the request went to the set-user-ID tool %s" % tool, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
