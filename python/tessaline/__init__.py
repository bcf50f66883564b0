"""Tessaline for Python: run one request in a privileged helper tool.

    import tessaline
    tool = tessaline.find_tool("/usr/libexec/tessaline/QuarnHelperTool")
    with tessaline.run(tool, {"CommandName": "load", "DaemonPList": "demo"}) as response:
        print(response.values)

run() connects to the tool's socket, /run/tessaline-tools/<tool's name>.socket,
when that is a socket owned by root and accepts the connection (socket mode:
the service manager starts the tool for each connection); otherwise it starts
the tool (a set-user-ID-root program) with one end of a socket pair as its
standard input and output. Either way it sends the authorization form and the
request, receives the response and the descriptors the tool passes, waits for
the tool to finish and returns a Response (its route says which way the
request went); any failure, of the exchange or of the command, raises
TessalineError with the Status, its name and meaning.

Ownership: the descriptors a tool passes belong to the Response, as file
objects in response.files; leaving the `with` block (or close()) closes
those still there. take_file(i) hands one to the caller, who closes it.

Pure standard library; byte for byte the C library's wire format (_wire).
"""

import array
import errno
import fcntl
import os
import pwd
import shutil
import socket
import stat
import struct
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
    "has_socket",
    "ROUTE_SETUID",
    "ROUTE_SOCKET",
]

make_external_form = _wire.make_external_form

try:
    # Written by the install: the folder of the tools' sockets, as the C library knows it.
    from ._paths import TOOL_SOCKETDIR as TOOL_SOCKET_FOLDER
except ImportError:  # run from the source tree
    TOOL_SOCKET_FOLDER = "/run/tessaline-tools"

# Which way a request went (Response.route, TessalineError.route).
ROUTE_SETUID = "set-user-ID"  # this process started the set-user-ID tool
ROUTE_SOCKET = "socket"  # the service manager started the tool for the connection

_SUN_PATH_SIZE = 108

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
    wrote on standard error ("" when they were shown instead); route:
    ROUTE_SOCKET or ROUTE_SETUID, which way the request went."""

    def __init__(self, values, files, diagnostics, route=ROUTE_SETUID):
        self.values = values
        self.files = files
        self.diagnostics = diagnostics
        self.route = route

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
    environment this process's. None when the tool cannot be started
    (kToolErrFailed, as the C library reports it)."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        process = subprocess.Popen(
            [path], executable=path, stdin=theirs, stdout=theirs, stderr=stderr, close_fds=True
        )
    except OSError:
        ours.close()
        return None
    finally:
        theirs.close()
    return _Channel(ours, process)


# ---- Socket mode ---------------------------------------------------------------------------
#
# The service manager starts a copy of the tool, as root, for each connection
# to its socket. The exchange is the one a set-user-ID start sees, except that
# the first byte of the authorization form carries the descriptors the tool
# cannot inherit: the standard error its lines go to and, when there is one,
# the controlling terminal the person is asked on. The call returns only once
# the tool has closed the connection, as run() returns only after reaping a
# started tool.


def _tool_socket_path(tool):
    """The socket of the tool at path tool (<socket folder>/<last component>.socket)
    when it exists, is a socket and is owned by root, found with lstat (a
    symbolic link there does not count); else None."""
    name = os.path.basename(os.fsdecode(tool))
    if not name or name in (".", "..") or len(os.fsencode(name)) + 1 > 256:
        return None
    path = "%s/%s.socket" % (TOOL_SOCKET_FOLDER, name)
    if len(os.fsencode(path)) >= _SUN_PATH_SIZE:
        return None
    try:
        info = os.lstat(path)
    except (OSError, ValueError):
        return None
    return path if stat.S_ISSOCK(info.st_mode) and info.st_uid == 0 else None


def has_socket(tool):
    """True when a request for the tool at path tool goes to the tool's
    socket (socket mode): then no copy of the tool is needed, so find_tool
    need not run."""
    return _tool_socket_path(tool) is not None


def _ioctl_read_number(kind, number, size):
    """_IOR(kind, number, size): on these architectures the read direction
    is 2 in the top three bits; elsewhere 2 in the top two."""
    if os.uname().machine.startswith(("alpha", "mips", "ppc", "powerpc", "sparc")):
        return (2 << 29) | (size << 16) | (ord(kind) << 8) | number
    return (2 << 30) | (size << 16) | (ord(kind) << 8) | number


_TIOCGDEV = _ioctl_read_number("T", 0x32, 4)


def _open_controlling_terminal():
    """The controlling terminal as its own device node (the root side checks
    the node's owner, which /dev/tty does not show): a duplicate of one of
    the standard descriptors when it is that terminal, else its node under
    /dev/pts. None when there is no controlling terminal or it cannot be
    reached so."""
    try:
        tty = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        device = struct.unpack("I", fcntl.ioctl(tty, _TIOCGDEV, bytes(4)))[0]
    except OSError:
        device = 0
    finally:
        os.close(tty)
    if device == 0:
        return None
    # The kernel's encoding of a device number in TIOCGDEV's answer.
    device = os.makedev((device >> 8) & 0xFFF, (device & 0xFF) | ((device >> 12) & 0xFFF00))
    for fd in range(3):
        try:
            if os.isatty(fd) and os.fstat(fd).st_rdev == device:
                return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 3)
        except OSError:
            continue
    if 136 <= os.major(device) <= 143:  # Unix98 pseudo-terminals
        node = "/dev/pts/%d" % ((os.major(device) - 136) * 256 + os.minor(device))
        try:
            found = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            if os.fstat(found).st_rdev == device:
                return found
        except OSError:
            pass
        os.close(found)
    return None


def _send_form(sock, form, passed):
    """The external form, with the descriptors on its first byte."""
    sent = sock.sendmsg(
        [form[:1]],
        [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", passed).tobytes())],
        socket.MSG_NOSIGNAL,
    )
    assert sent == 1
    sock.sendall(form[1:], socket.MSG_NOSIGNAL)


def _wait_for_close(sock):
    """Reads until the tool closes the connection; what it might still send
    is not part of the exchange."""
    try:
        while sock.recv(256):
            pass
    except OSError:
        pass


def _exchange_over_socket(sock, form, body, stderr):
    """The exchange in socket mode: (Status, response, descriptors)."""
    passed = []
    dev_null = None
    terminal = _open_controlling_terminal()
    response = None
    descriptors = []
    status = 0
    try:
        if stderr is not None:
            passed.append(stderr)
        else:
            try:
                fcntl.fcntl(2, fcntl.F_GETFD)
                passed.append(2)
            except OSError:
                try:
                    dev_null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
                    passed.append(dev_null)
                except OSError:
                    pass
        if terminal is not None and len(passed) == 1:
            passed.append(terminal)
        if not passed:
            status = errno.EBADF
        else:
            try:
                _send_form(sock, form, passed)
            except OSError as error:
                status = error.errno or errno.EIO
    finally:
        if terminal is not None:
            os.close(terminal)
        if dev_null is not None:
            os.close(dev_null)
    try:
        if status == 0:
            sock.sendall(body, socket.MSG_NOSIGNAL)
        if status == 0:
            sock.shutdown(socket.SHUT_WR)
    except OSError as error:
        status = error.errno or errno.EIO
    if status != 0:
        # The tool must see the end of the request whatever went wrong, or
        # both would wait for ever.
        try:
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    if status == 0:
        try:
            response, descriptors = _wire.read_response(sock)
        except TessalineError as error:
            status = error.status
    try:
        _wait_for_close(sock)
    except BaseException:  # interrupted: the descriptors must not leak
        for fd in descriptors:
            os.close(fd)
        raise
    return status, response, descriptors


def _execute_over_socket(socket_path, form, body, stderr):
    """(connected, Status, response, descriptors). Not connected: nothing was
    sent, and the set-user-ID tool may serve instead. A tool gone without an
    answer gives kToolErrFailed: in set-user-ID mode every such end has exit
    code 4, which this mode cannot read."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            sock.connect(socket_path)
        except OSError:
            return False, 0, None, []
        status, response, descriptors = _exchange_over_socket(sock, form, body, stderr)
    finally:
        sock.close()
    if status == errno.EPIPE:
        status = kToolErrFailed
    if status == 0 and response is None:
        status = kToolErrFailed
    return True, status, response, descriptors


def _exchange_with_started_tool(tool, form, body, stderr):
    """The set-user-ID route: (Status, response, descriptors)."""
    channel = _start_tool(tool, stderr)
    if channel is None:
        return kToolErrFailed, None, []
    status = 0
    response = None
    descriptors = []
    try:
        channel.sock.sendall(form + body)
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
    return status, response, descriptors


def _open_channel(tool, form, body, stderr):
    """The tool's socket when it has one that accepts the connection; else
    the set-user-ID start. (route, Status, response, descriptors)."""
    socket_path = _tool_socket_path(tool)
    if socket_path is not None:
        connected, status, response, descriptors = _execute_over_socket(socket_path, form, body, stderr)
        if connected:
            return ROUTE_SOCKET, status, response, descriptors
        # nobody listens there: the set-user-ID tool serves
    status, response, descriptors = _exchange_with_started_tool(tool, form, body, stderr)
    return ROUTE_SETUID, status, response, descriptors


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
    body = _wire.frame(request)
    memory_file = None if show_diagnostics else os.memfd_create("tessaline-tool-stderr", os.MFD_CLOEXEC)
    descriptors = []
    try:
        route, status, response, descriptors = _open_channel(tool, form, body, memory_file)
        lines = _collected_lines(memory_file)
        from_command = False
        if status == 0:
            status = _command_status(response)
            from_command = True
        if status != 0:
            raise TessalineError(status, from_command, important_lines(lines), route)
        values = {
            key: value
            for key, value in response.items()
            if key not in (_wire.DESCRIPTORS_KEY, _wire.ERROR_NUMBER_KEY)
        }
        result = Response(values, [], lines, route)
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
