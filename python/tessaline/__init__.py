"""Tessaline for Python: run one request in a privileged helper tool.

    import tessaline
    tool = tessaline.find_tool("/usr/libexec/tessaline/QuarnHelperTool")
    with tessaline.run(tool, {"CommandName": "load", "DaemonPList": "demo"}) as response:
        print(response.values)

run() starts the tool (a set-user-ID-root program) with one end of a socket
pair as its standard input and output, sends the authorization form and the
request, receives the response and the descriptors the tool passes, waits for
the tool and returns a Response; any failure, of the exchange or of the
command, raises TessalineError with the Status, its name and meaning.

Ownership: the descriptors a tool passes belong to the Response, as file
objects in response.files; leaving the `with` block (or close()) closes
those still there. take_file(i) hands one to the caller, who closes it.

Pure standard library; byte for byte the C library's wire format (_wire).
"""

import errno
import fcntl
import os
import pwd
import shutil
import socket
import stat
import subprocess

from . import _wire
from ._errors import TessalineError, status_meaning, status_name

__all__ = [
    "TessalineError",
    "Response",
    "find_tool",
    "is_valid_copy",
    "important_lines",
    "run",
    "status_name",
    "status_meaning",
    "make_external_form",
]

make_external_form = _wire.make_external_form

# Status values this module produces itself.
EPIPE = errno.EPIPE
kToolErrBadRequest = 5361
kToolErrFailed = 5364
kToolErrUnsuitableFolder = 5370

_TOOL_RESULT_OK = 0
_TOOL_RESULT_FAILED = 4
# The tool's start-up reports these on every run; they explain nothing.
_ROUTINE_PREFIXES = ("skipping ", "nice return value ")


# ---- Finding a valid tool ----------------------------------------------------------------


fnfErr = -43


def _user_home():
    """The real user's home from the password database, not $HOME (the same
    folder the C library finds); None when the user has no absolute one."""
    try:
        home = pwd.getpwuid(os.getuid()).pw_dir
    except KeyError:
        return None
    return home if home.startswith("/") else None


def _search_folders():
    """Application-support folders in the C library's order: user, local,
    system; then the user's temporary-items folder. A user without a home
    has no user folders."""
    home = _user_home()
    folders = ["/usr/local/lib", "/usr/lib"]
    if home is not None:
        folders = [os.path.join(home, ".local/share")] + folders + [os.path.join(home, ".cache/tmp")]
    return folders


def is_valid_copy(path, template):
    """True when path is a valid copy of template: owned by root, mode
    exactly 04555 on a regular file, same size and whole-second modification
    time."""
    try:
        copy = os.stat(path)
        original = os.stat(template)
    except OSError:
        return False
    return (
        copy.st_uid == 0
        and copy.st_mode == (stat.S_IFREG | 0o4555)
        and copy.st_size == original.st_size
        and copy.st_mtime_ns // 10**9 == original.st_mtime_ns // 10**9
    )


def _check_folder_suitable(folder):
    """kToolErrUnsuitableFolder when the folder's volume ignores set-user-ID or
    ownership: a copy there could never become valid."""
    if os.statvfs(folder).f_flag & os.ST_NOSUID:
        raise TessalineError(kToolErrUnsuitableFolder)
    probe = os.path.join(folder, ".tessaline-ownership-probe-%d" % os.getpid())
    fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        try:
            os.fchown(fd, os.getuid(), os.getgid())
            kept = os.fstat(fd).st_gid == os.getgid()
        except PermissionError:
            kept = False
    finally:
        os.close(fd)
        os.unlink(probe)
    if not kept:
        raise TessalineError(kToolErrUnsuitableFolder)


def _install_copy(template, path):
    """A fresh copy of template at path (whatever stood there removed, a
    link not followed): its permission bits without set-user-ID, its times."""
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        else:
            os.unlink(path)
    with open(template, "rb") as source:
        info = os.fstat(source.fileno())
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, info.st_mode & 0o777)
        with open(fd, "wb") as copy:
            shutil.copyfileobj(source, copy, 65536)
            copy.flush()
            # Microseconds, truncated, as the C copy keeps them.
            os.utime(
                copy.fileno(),
                ns=(info.st_atime_ns // 1000 * 1000, info.st_mtime_ns // 1000 * 1000),
            )


def find_tool(template, tool_name="QuarnHelperTool", sub_folder="Tessaline"):
    """The path of a valid copy of template named tool_name in sub_folder of
    the user's, the local or the system application-support folder (or the
    user's temporary-items folder), in that order. Without one, a fresh copy
    is installed into the user's folder (~/.local/share/SUB_FOLDER); it
    becomes valid when it repairs itself on its first run. Raises
    TessalineError (kToolErrUnsuitableFolder for a volume that ignores
    ownership or set-user-ID, or the errno of a failed step)."""
    for folder in _search_folders():
        candidate = os.path.join(folder, sub_folder, tool_name)
        if is_valid_copy(candidate, template):
            return candidate
    home = _user_home()
    if home is None:
        raise TessalineError(fnfErr)
    try:
        os.stat(template)
        user_folder = os.path.join(home, ".local/share")
        os.makedirs(user_folder, mode=0o755, exist_ok=True)
        _check_folder_suitable(user_folder)
        folder = os.path.join(user_folder, sub_folder)
        os.makedirs(folder, mode=0o755, exist_ok=True)
        path = os.path.join(folder, tool_name)
        if not is_valid_copy(path, template):
            _install_copy(template, path)
        return path
    except OSError as error:
        raise TessalineError(error.errno or errno.EIO) from None


# ---- Running a request -------------------------------------------------------------------


class Response:
    """What a request brought back.

    values: the response dictionary without the two reserved keys;
    files: the descriptors the tool passed, in order, as unbuffered binary
    file objects owned by the Response; diagnostics: every line the tool
    wrote on standard error ("" when they were shown instead)."""

    def __init__(self, values, files, diagnostics):
        self.values = values
        self.files = files
        self.diagnostics = diagnostics

    def take_file(self, index):
        """files[index], now the caller's to close (None stays in its place)."""
        file = self.files[index]
        self.files[index] = None
        return file

    def close(self):
        for file in self.files:
            if file is not None:
                file.close()
        self.files = [None] * len(self.files)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def _file_for(fd):
    """An unbuffered file object in the descriptor's own access mode."""
    access = fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE
    mode = {os.O_RDONLY: "rb", os.O_WRONLY: "wb"}.get(access, "r+b")
    return open(fd, mode, buffering=0)


def _decode_wait(returncode):
    """The Status of a tool's end: killed by a signal or an exit code above 4,
    kToolErrFailed; 1 to 4, 5361 to 5364; 0, 0."""
    if returncode < 0 or returncode > _TOOL_RESULT_FAILED:
        return kToolErrFailed
    if returncode == _TOOL_RESULT_OK:
        return 0
    return kToolErrBadRequest - 1 + returncode


class _Channel:
    """One connection to a tool: the socket, and what ending it means."""

    def __init__(self, sock, process=None):
        self.sock = sock
        self.process = process

    def finish(self):
        """Waits for the tool, if this channel started one; its Status."""
        if self.process is None:
            return 0
        return _decode_wait(self.process.wait())


def _start_tool(path, stderr):
    """A channel to a new copy of the tool: its standard input and output
    are one end of a socket pair, its argument vector is its path alone, its
    environment this process's. A tool that cannot be started gives
    kToolErrFailed, as the C library reports it."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        process = subprocess.Popen(
            [path], executable=path, stdin=theirs, stdout=theirs, stderr=stderr, close_fds=True
        )
    except OSError:
        ours.close()
        raise TessalineError(kToolErrFailed) from None
    finally:
        theirs.close()
    return _Channel(ours, process)


def _open_channel(path, stderr):
    # Other ways to reach a tool (a root-owned socket of a running service)
    # are another function returning a _Channel.
    return _start_tool(path, stderr)


def _collected_lines(memory_file):
    if memory_file is None:
        return ""
    os.lseek(memory_file, 0, os.SEEK_SET)
    chunks = []
    while True:
        chunk = os.read(memory_file, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", "replace")


def important_lines(lines):
    """The lines worth showing after a failure: all but the routine start-up
    lines every tool writes."""
    return "".join(
        line for line in lines.splitlines(True) if not line.startswith(_ROUTINE_PREFIXES)
    )


def _command_status(response):
    value = response.get(_wire.ERROR_NUMBER_KEY)
    if value is None:
        return _wire.coreFoundationUnknownErr
    if isinstance(value, bool) or not isinstance(value, int):
        return _wire.kCFQErrBadData
    if not -(2**31) <= value < 2**31:
        return _wire.coreFoundationUnknownErr
    return value


def run(tool, request, show_diagnostics=False, external_form=None):
    """Runs request (a dict of str, int, bool, float, bytes, lists and dicts)
    in the tool at path tool and returns the Response. Raises TessalineError:
    from_command False when the exchange failed (the Status of a transport
    step, or 5361..5364 from the tool's exit), True when the command answered
    a non-zero Status. The tool's standard error is collected (diagnostics
    of the Response and of the error) unless show_diagnostics is true.
    external_form: the 32-byte authorization form (default: a new one)."""
    form = make_external_form() if external_form is None else bytes(external_form)
    message = form + _wire.frame(request)
    memory_file = None if show_diagnostics else os.memfd_create("tessaline-tool-stderr", os.MFD_CLOEXEC)
    response = None
    descriptors = []
    try:
        channel = _open_channel(tool, memory_file)
        status = 0
        try:
            channel.sock.sendall(message)
            channel.sock.shutdown(socket.SHUT_WR)
            response, descriptors = _wire.read_response(channel.sock)
        except TessalineError as error:
            status = error.status
        except OSError as error:
            status = error.errno or errno.EIO
        finally:
            channel.sock.close()
        wait_status = channel.finish()
        if status in (0, EPIPE):
            status = wait_status
        if status == 0 and response is None:
            status = EPIPE  # the exit code cannot stand in for a missing answer
        lines = _collected_lines(memory_file)
        from_command = False
        if status == 0:
            status = _command_status(response)
            from_command = True
        if status != 0:
            raise TessalineError(status, from_command, important_lines(lines))
        values = {
            key: value
            for key, value in response.items()
            if key not in (_wire.DESCRIPTORS_KEY, _wire.ERROR_NUMBER_KEY)
        }
        result = Response(values, [], lines)
        try:
            while descriptors:
                result.files.append(_file_for(descriptors[0]))
                descriptors.pop(0)
        except BaseException:
            result.close()
            raise
        return result
    finally:
        for fd in descriptors:
            os.close(fd)
        if memory_file is not None:
            os.close(memory_file)
