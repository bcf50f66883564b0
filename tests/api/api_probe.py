"""The Python twin of ApiProbe.cpp: the same cases, the same lines. Run it
under python3 -X dev -W error: an unclosed socket or file (a warning that
would only be printed) is counted and reported as "leaked". A request that
went to the tool's socket ends its line with "route=socket".

The cases "user-socket", "linked-socket" and "stale-socket" run "plain" in
the tool of that name beside the given one (UserSocketTool, LinkedTool,
StaleTool)."""

import gc
import os
import sys

import tessaline

unraisable = []
sys.unraisablehook = unraisable.append


SIBLINGS = {
    "missing-tool": None,
    "user-socket": "UserSocketTool",
    "linked-socket": "LinkedTool",
    "stale-socket": "StaleTool",
}


def route_suffix(route):
    return " route=socket" if route == tessaline.ROUTE_SOCKET else ""


def run_case(tool, name):
    path = tool
    if name == "missing-tool":
        path = tool + ".missing"
    elif name in SIBLINGS:
        path = os.path.join(os.path.dirname(tool), SIBLINGS[name])
    request = {"CommandName": "plain" if name in SIBLINGS else name, "Text": "hello"}
    try:
        with tessaline.run(path, request) as response:
            line = name + " ok"
            for key in sorted(response.values):
                value = response.values[key]
                shown = ("true" if value else "false") if isinstance(value, bool) else str(value)
                line += " %s=%s" % (key, shown)
            line += " collected" if "nice return value" in response.diagnostics else " not-collected"
            contents = []
            for index in range(len(response.files)):
                with response.take_file(index) as file:
                    contents.append(file.read().decode())
            return line + " files=" + "|".join(contents) + route_suffix(response.route)
    except tessaline.TessalineError as error:
        return "%s error %d %s %s%s" % (
            name,
            error.status,
            error.name or "",
            "command" if error.from_command else "exchange",
            route_suffix(error.route),
        )


def main():
    tool = sys.argv[1]
    for name in sys.argv[2:]:
        before = len(os.listdir("/proc/self/fd"))
        line = run_case(tool, name)
        gc.collect()
        if len(os.listdir("/proc/self/fd")) != before or unraisable:
            line += " leaked"
            unraisable.clear()
        print(line, flush=True)


if __name__ == "__main__":
    main()
