#!/usr/bin/env python3
"""readroot.py [--tool PATH] PATH: prints a file that only root can read,
through readroot-tool (the same as readroot.cpp, in Python). The tool opens
the file as root and passes the descriptor back; this program reads it with
its own, unprivileged, identity. Where the service manager serves the
tool's socket (tessaline-readroot-tool.socket), tessaline.run goes there
instead of starting the set-user-ID tool; nothing here changes."""

import argparse
import shutil
import sys

import tessaline


def main():
    parser = argparse.ArgumentParser(prog="readroot.py")
    parser.add_argument("--tool", default="/usr/local/libexec/readroot-tool")
    parser.add_argument("path")
    options = parser.parse_args()
    # [run-request]
    try:
        request = {"CommandName": "open", "Path": options.path}
        with tessaline.run(options.tool, request) as response:
            # The passed descriptor, as a file the response owns until the block ends.
            shutil.copyfileobj(response.files[0], sys.stdout.buffer)
    except tessaline.TessalineError as error:
        sys.stderr.write(error.diagnostics)
        print("readroot: %s" % error, file=sys.stderr)
        return 1
    # [run-request]
    return 0


if __name__ == "__main__":
    sys.exit(main())
