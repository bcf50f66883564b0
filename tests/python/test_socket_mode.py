"""Socket mode of the module against a stand-in for the tool on a real
socket: the exact bytes the C client sends (the descriptors on the first
byte of the form, the request, the half-close), the answer's descriptors, the
wait for the tool to close, and which sockets are never taken. The socket
must be owned by root to be taken, so these run as root only."""

import array
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import tessaline
from tessaline import _wire

FORM = _wire.make_external_form(uid=1000, session=bytes(range(16)))
REQUEST = {"CommandName": "open", "Path": "/etc/shadow"}


class StandInTool:
    """Listens on FOLDER/NAME.socket and serves one connection as answer()
    says; records what arrived."""

    def __init__(self, folder, name, answer):
        self.path = os.path.join(folder, name + ".socket")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.answer = answer
        self.first = None
        self.passed = []
        self.rest = b""
        self.closed_at = None
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        self.listener.settimeout(10)
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            self.first, ancillary, _, _ = connection.recvmsg(1, socket.CMSG_SPACE(4 * 4))
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    self.passed.extend(array.array("i", payload))
            chunks = []
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
            self.rest = b"".join(chunks)
            self.answer(self, connection)
            self.closed_at = time.monotonic()

    def close(self):
        self.thread.join()
        self.listener.close()
        for fd in self.passed:
            os.close(fd)


def answer_with_descriptor(tool, connection):
    """A line on the passed standard error, the answer with one memory file,
    then the connection held open a while: run() must wait for its end."""
    os.write(tool.passed[0], b"a line of the tool\n")
    memory = os.memfd_create("answer")
    try:
        os.write(memory, b"root only")
        connection.sendall(_wire.frame({_wire.ERROR_NUMBER_KEY: 0, _wire.DESCRIPTORS_KEY: [memory]}))
        connection.sendmsg(
            [_wire.DESCRIPTOR_DATA],
            [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [memory]).tobytes())],
        )
    finally:
        os.close(memory)
    time.sleep(0.2)


def answer_nothing(tool, connection):
    pass


@unittest.skipUnless(os.geteuid() == 0, "the tool's socket counts only when root owns it")
class SocketModeTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tessaline-sockets.")
        self.saved_folder = tessaline.TOOL_SOCKET_FOLDER
        tessaline.TOOL_SOCKET_FOLDER = self.folder
        self.tools = []

    def tearDown(self):
        tessaline.TOOL_SOCKET_FOLDER = self.saved_folder
        for tool in self.tools:
            tool.close()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def stand_in(self, name, answer):
        tool = StandInTool(self.folder, name, answer)
        self.tools.append(tool)
        return tool

    def test_exchange_is_the_c_clients_bytes_and_waits_for_the_close(self):
        tool = self.stand_in("ByteTool", answer_with_descriptor)
        # No copy of the tool is needed: only its name counts.
        self.assertTrue(tessaline.has_socket("/nonexistent/ByteTool"))
        with tessaline.run("/nonexistent/ByteTool", REQUEST, external_form=FORM) as response:
            returned_at = time.monotonic()
            self.assertEqual(response.route, tessaline.ROUTE_SOCKET)
            self.assertEqual(os.pread(response.files[0].fileno(), 64, 0), b"root only")
            self.assertEqual(response.diagnostics, "a line of the tool\n")
        tool.thread.join()
        self.assertIsNotNone(tool.closed_at)
        self.assertGreaterEqual(returned_at, tool.closed_at)
        self.assertEqual(tool.first, FORM[:1])
        self.assertEqual(tool.rest, FORM[1:] + _wire.frame(REQUEST))
        # The collecting memory file; then the terminal, only when there is one.
        self.assertIn(len(tool.passed), (1, 2))
        if len(tool.passed) == 2:
            self.assertTrue(os.isatty(tool.passed[1]))

    def test_shown_diagnostics_pass_the_clients_standard_error(self):
        tool = self.stand_in("ErrTool", answer_nothing)
        with self.assertRaises(tessaline.TessalineError):
            tessaline.run("/nonexistent/ErrTool", REQUEST, show_diagnostics=True)
        tool.thread.join()
        mine, theirs = os.fstat(2), os.fstat(tool.passed[0])
        self.assertEqual((mine.st_dev, mine.st_ino), (theirs.st_dev, theirs.st_ino))

    def test_tool_gone_without_answer_is_tool_failed(self):
        self.stand_in("SilentTool", answer_nothing)
        with self.assertRaises(tessaline.TessalineError) as caught:
            tessaline.run("/nonexistent/SilentTool", REQUEST)
        self.assertEqual(caught.exception.status, tessaline.kToolErrFailed)
        self.assertFalse(caught.exception.from_command)
        self.assertEqual(caught.exception.route, tessaline.ROUTE_SOCKET)

    def test_controlling_terminal_passed_second(self):
        # A client in a session of its own whose controlling terminal is a new
        # pseudo-terminal, on its standard input or on none of its standard
        # descriptors: the terminal's own node comes second either way.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        client = (
            "import os, sys, tessaline\n"
            "tessaline.TOOL_SOCKET_FOLDER = sys.argv[1]\n"
            "os.close(os.open(os.ttyname(%d), os.O_RDWR))  # the controlling terminal now\n"
            "try:\n"
            "    tessaline.run('/nonexistent/' + sys.argv[2], {'CommandName': 'plain'})\n"
            "except tessaline.TessalineError as error:\n"
            "    sys.exit(0 if error.route == tessaline.ROUTE_SOCKET else 1)\n"
        )
        for name, stdin in (("TtyOnStdin", slave), ("TtyElsewhere", subprocess.DEVNULL)):
            with self.subTest(name=name):
                tool = self.stand_in(name, answer_nothing)
                completed = subprocess.run(
                    [sys.executable, "-X", "dev", "-W", "error", "-c", client % slave,
                     self.folder, name],
                    stdin=stdin,
                    pass_fds=(slave,),
                    start_new_session=True,
                    env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(tessaline.__file__))),
                    timeout=60,
                )
                self.assertEqual(completed.returncode, 0)
                tool.thread.join()
                self.assertEqual(len(tool.passed), 2)
                self.assertEqual(os.fstat(tool.passed[1]).st_rdev, os.fstat(slave).st_rdev)
                # Its own node, never /dev/tty (whose owner says nothing).
                self.assertEqual(os.ttyname(tool.passed[1]), os.ttyname(slave))

    def listener(self, name):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(self.folder, name + ".socket"))
        listener.listen(1)
        return listener

    def test_sockets_never_taken(self):
        listening = self.listener("Listening")
        user_owned = self.listener("UserOwned")
        os.chown(user_owned.getsockname(), 65534, 65534)
        os.symlink(listening.getsockname(), os.path.join(self.folder, "Linked.socket"))
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.folder, "Stale.socket"))
        stale.close()
        with open(os.path.join(self.folder, "Plain.socket"), "w"):
            pass
        for name in ("UserOwned", "Linked", "Stale", "Plain", "Absent", ".", ""):
            with self.subTest(name=name):
                # No file at the path either: the set-user-ID start fails.
                with self.assertRaises(tessaline.TessalineError) as caught:
                    tessaline.run("/nonexistent/" + name, REQUEST)
                self.assertEqual(caught.exception.status, tessaline.kToolErrFailed)
                self.assertEqual(caught.exception.route, tessaline.ROUTE_SETUID)
        # Nobody connected to the two that listen.
        for listener in (listening, user_owned):
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.accept()


if __name__ == "__main__":
    unittest.main()
