"""The Python module's wire format against the vectors the C library
produces (tests/vectors, checked by tests/api/VectorTest.cpp), and its
checks of what arrives."""

import array
import datetime
import os
import socket
import struct
import unittest

import tessaline
from tessaline import _wire

VECTORS = os.path.join(os.environ["TESSALINE_SOURCE_DIR"], "tests", "vectors")


def vector(name):
    with open(os.path.join(VECTORS, name), "rb") as file:
        return file.read()


# The same dictionary as VectorRequest() in tests/api/VectorTest.cpp.
VECTOR_REQUEST = {
    "CommandName": "open",
    "Path": "/etc/shadow & <more>\r\t",
    "Count": 7,
    "Big": 5000000000,
    "Negative": -50,
    "Yes": True,
    "No": False,
    "Half": 0.5,
    "Hundred": 100.0,
    "Large": 1e20,
    "Tiny": 1e-7,
    "Bytes": bytes(range(100)),
    "Empty": b"",
    "List": [1, "two", [], {}],
    "Nested": {"a": {"b": "c"}},
    "Unicode": "Grüße ✓",
}


class Framing(unittest.TestCase):
    def test_request_frame_is_the_c_writers_bytes(self):
        self.assertEqual(_wire.frame(VECTOR_REQUEST), vector("request.frame"))

    def test_dates_are_the_c_writers(self):
        utc = datetime.timezone.utc
        dates = {
            "Early": datetime.datetime(5, 1, 2, 3, 4, 5, tzinfo=utc),
            "Late": datetime.datetime(2026, 12, 18, 9, 0, 0, 750000, tzinfo=utc),
        }
        self.assertEqual(_wire.frame(dates), vector("dates.frame"))

    def test_c_frames_read_back(self):
        framed = vector("request.frame")
        self.assertEqual(struct.unpack("=i", framed[:4])[0], len(framed) - 4)
        self.assertEqual(_wire.parse_body(framed[4:]), VECTOR_REQUEST)

    def test_reals_are_written_as_the_c_writer_chooses(self):
        rows = [(0.5, "0.5"), (100.0, "100"), (1e20, "1e+20"), (1e-7, "1e-07"), (-2.25, "-2.25"),
                (123456.0, "123456"), (1e5, "1e+05"), (0.001, "0.001"), (1.5e300, "1.5e+300")]
        for value, text in rows:
            with self.subTest(value=value):
                self.assertEqual(_wire._real_text(value), text)

    def test_what_the_writer_refuses(self):
        for value in ({"a": "\x01"}, {1: "key not a string"}, {"a": object()}, {"a": 2**64}):
            with self.subTest(value=repr(value)):
                with self.assertRaises(tessaline.TessalineError) as caught:
                    _wire.frame(value)
                self.assertEqual(caught.exception.status, -4960)

    def test_frame_lengths_the_reader_refuses(self):
        rows = [(struct.pack("=i", 0), -50), (struct.pack("=i", -1), -108),
                (struct.pack("=i", 1048577), -108), (b"\x01\x00", 32),
                (struct.pack("=i", 5) + b"<a/>x", -4960),
                (_wire.frame({})[:4] + _wire.frame({})[4:].replace(b"<dict/>", b"<array/>"), -50)]
        for data, status in rows:
            with self.subTest(data=data[:8]):
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    ours.sendall(data)
                    ours.shutdown(socket.SHUT_WR)
                    with self.assertRaises(tessaline.TessalineError) as caught:
                        _wire.read_framed_dictionary(theirs)
                    self.assertEqual(caught.exception.status, status)


class AuthorizationForm(unittest.TestCase):
    def test_form_is_the_c_librarys(self):
        self.assertEqual(_wire.make_external_form(0, bytes(range(16))), vector("authorization-form.bin"))
        self.assertEqual(_wire.read_external_form(vector("authorization-form.bin")), (0, bytes(range(16))))

    def test_a_new_form_is_for_the_real_user_with_a_fresh_session(self):
        first, second = _wire.make_external_form(), _wire.make_external_form()
        self.assertEqual(_wire.read_external_form(first)[0], os.getuid())
        self.assertNotEqual(first[8:24], second[8:24])

    def test_garbled_forms_are_refused(self):
        form = bytearray(vector("authorization-form.bin"))
        for index in (0, 5, 24, 31):
            garbled = bytearray(form)
            garbled[index] ^= 1
            self.assertIsNone(_wire.read_external_form(bytes(garbled)))


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


class DescriptorMessages(unittest.TestCase):
    """The message of tests/vectors/descriptor-message.txt is accepted; every
    other shape is refused with EINVAL and leaves nothing open."""

    def send(self, sock, data, fds):
        control = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds).tobytes())] if fds else []
        sock.sendmsg([data], control)

    def test_the_vector_message_is_accepted(self):
        fields = dict(item.split("=") for item in vector("descriptor-message.txt").decode().split())
        self.assertEqual(fields["data"], "%02x" % _wire.DESCRIPTOR_DATA[0])
        self.assertEqual(int(fields["level"]), socket.SOL_SOCKET)
        self.assertEqual(int(fields["type"]), socket.SCM_RIGHTS)
        self.assertEqual(int(fields["cmsg_len"]), socket.CMSG_LEN(4))
        self.assertEqual(int(fields["controllen"]), socket.CMSG_SPACE(4))
        ours, theirs = socket.socketpair()
        with ours, theirs, open(os.devnull, "rb") as passed:
            self.send(ours, bytes.fromhex(fields["data"]), [passed.fileno()])
            fd = _wire.read_descriptor(theirs)
            self.assertTrue(os.path.samestat(os.fstat(fd), os.fstat(passed.fileno())))
            os.close(fd)

    def test_other_shapes_are_refused(self):
        before = open_descriptors()
        rows = [("data byte not D", b"X", 1), ("no control data", b"D", 0), ("two descriptors", b"D", 2)]
        for behaviour, data, count in rows:
            with self.subTest(behaviour):
                ours, theirs = socket.socketpair()
                with ours, theirs, open(os.devnull, "rb") as passed:
                    self.send(ours, data, [passed.fileno()] * count)
                    with self.assertRaises(tessaline.TessalineError) as caught:
                        _wire.read_descriptor(theirs)
                    self.assertEqual(caught.exception.status, 22)
        self.assertEqual(open_descriptors(), before)

    def test_response_with_descriptors_from_the_vector(self):
        before = open_descriptors()
        ours, theirs = socket.socketpair()
        with ours, theirs, open(os.devnull, "rb") as passed:
            ours.sendall(vector("response.frame"))
            self.send(ours, b"D", [passed.fileno()])
            self.send(ours, b"D", [passed.fileno()])
            response, fds = _wire.read_response(theirs)
            self.assertEqual(response["Reply"], "ok")
            self.assertEqual(len(fds), 2)
            for fd in fds:
                os.close(fd)
        # Cut short after the first descriptor: EPIPE, and it is closed again.
        ours, theirs = socket.socketpair()
        with ours, theirs, open(os.devnull, "rb") as passed:
            ours.sendall(vector("response.frame"))
            self.send(ours, b"D", [passed.fileno()])
            ours.shutdown(socket.SHUT_WR)
            with self.assertRaises(tessaline.TessalineError) as caught:
                _wire.read_response(theirs)
            self.assertEqual(caught.exception.status, 32)
        self.assertEqual(open_descriptors(), before)


if __name__ == "__main__":
    unittest.main()
