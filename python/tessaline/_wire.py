"""The wire format, byte for byte as the C library speaks it.

- Framed message: a 4-byte signed length in the machine's byte order, then
  an XML property list (plist 1.0) whose top level is a dictionary. Readers
  accept lengths 1 to 1,048,576.
- The writer produces exactly the C writer's bytes: no DOCTYPE, tabs per
  level, dictionary keys in sorted order (as the C++ interface's map keeps
  them), data as base64 in lines of 76 characters.
- Descriptor message: one data byte 'D' and one SCM_RIGHTS control message
  carrying one descriptor; anything else is refused (EINVAL).
- Authorization external form: 32 bytes, "TsA1", the real user ID
  (little-endian), a 16-byte session from the kernel's random source, four
  zero bytes, and FNV-1a of the first 28 bytes. It grants nothing by itself:
  the tool binds it to its caller's real user ID.
"""

import array
import base64
import datetime
import decimal
import errno
import math
import os
import plistlib
import socket
import struct
import xml.parsers.expat

from ._errors import TessalineError

MAXIMUM_BODY_LENGTH = 1048576
DESCRIPTOR_DATA = b"D"
DESCRIPTORS_KEY = "com.corvane.hsq.Tessaline.TrelSec.FDs"
ERROR_NUMBER_KEY = "com.corvane.hsq.Tessaline.TrelSec.ErrorNumber"
EXTERNAL_FORM_LENGTH = 32

paramErr = -50
memFullErr = -108
coreFoundationUnknownErr = -4960
kCFQErrBadData = 5401

_HEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n'
_FOOTER = b"</plist>\n"
_BASE64_LINE = 76


# ---- Authorization external form ---------------------------------------------------------


def _fnv1a(data):
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def make_external_form(uid=None, session=None):
    """The 32-byte form for uid (default: the real user ID) and session
    (default: 16 new random bytes)."""
    uid = os.getuid() if uid is None else uid
    session = os.urandom(16) if session is None else bytes(session)
    if len(session) != 16:
        raise ValueError("a session is 16 bytes")
    head = b"TsA1" + struct.pack("<I", uid) + session + bytes(4)
    return head + struct.pack("<I", _fnv1a(head))


def read_external_form(form):
    """(uid, session) of a well-formed form, else None."""
    if len(form) != EXTERNAL_FORM_LENGTH or form[:4] != b"TsA1" or form[24:28] != bytes(4):
        return None
    if struct.unpack("<I", form[28:])[0] != _fnv1a(form[:28]):
        return None
    return struct.unpack("<I", form[4:8])[0], bytes(form[8:24])


# ---- Property-list writer ----------------------------------------------------------------


def _escape(text):
    for char in text:
        code = ord(char)
        if (code < 0x20 and char not in "\t\n\r") or code in (0xFFFE, 0xFFFF):
            raise TessalineError(coreFoundationUnknownErr)
        if 0xD800 <= code <= 0xDFFF:
            raise TessalineError(coreFoundationUnknownErr)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return text.replace("\r", "&#13;").encode("utf-8")


def _real_text(value):
    """The shortest text that reads back to value, chosen as the C writer
    chooses it: plain or scientific, whichever is shorter (plain on a tie)."""
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    digits_tuple = decimal.Decimal(repr(abs(value))).normalize().as_tuple()
    digits = "".join(str(d) for d in digits_tuple.digits)
    exponent = digits_tuple.exponent
    if digits == "0":
        return sign + "0"
    point = len(digits) + exponent  # position of the decimal point in digits
    if exponent >= 0:
        plain = digits + "0" * exponent
    elif point > 0:
        plain = digits[:point] + "." + digits[point:]
    else:
        plain = "0." + "0" * (-point) + digits
    scientific_exponent = point - 1
    scientific = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    scientific += "e%s%02d" % ("-" if scientific_exponent < 0 else "+", abs(scientific_exponent))
    return sign + (plain if len(plain) <= len(scientific) else scientific)


def _write_value(value, depth, out):
    tabs = b"\t" * depth
    if isinstance(value, bool):
        out += tabs + (b"<true/>" if value else b"<false/>") + b"\n"
    elif isinstance(value, int):
        if not -(2**63) <= value < 2**64:
            raise TessalineError(coreFoundationUnknownErr)
        out += tabs + b"<integer>%d</integer>\n" % value
    elif isinstance(value, float):
        out += tabs + b"<real>" + _real_text(value).encode() + b"</real>\n"
    elif isinstance(value, str):
        out += tabs + b"<string>" + _escape(value) + b"</string>\n"
    elif isinstance(value, (bytes, bytearray, memoryview)):
        encoded = base64.b64encode(bytes(value))
        out += tabs + b"<data>\n"
        for start in range(0, len(encoded), _BASE64_LINE):
            out += tabs + encoded[start : start + _BASE64_LINE] + b"\n"
        out += tabs + b"</data>\n"
    elif isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        moment = value.astimezone(datetime.timezone.utc)
        # Whole seconds (the fraction dropped), four-digit years, as the C writer.
        out += tabs + b"<date>%04d-%02d-%02dT%02d:%02d:%02dZ</date>\n" % (
            moment.year, moment.month, moment.day, moment.hour, moment.minute, moment.second)
    elif isinstance(value, (list, tuple)):
        if not value:
            out += tabs + b"<array/>\n"
            return
        out += tabs + b"<array>\n"
        for element in value:
            _write_value(element, depth + 1, out)
        out += tabs + b"</array>\n"
    elif isinstance(value, dict):
        if not value:
            out += tabs + b"<dict/>\n"
            return
        out += tabs + b"<dict>\n"
        for key in sorted(value):
            if not isinstance(key, str):
                raise TessalineError(coreFoundationUnknownErr)
            out += tabs + b"\t<key>" + _escape(key) + b"</key>\n"
            _write_value(value[key], depth + 1, out)
        out += tabs + b"</dict>\n"
    else:
        raise TessalineError(coreFoundationUnknownErr)


def plist_bytes(value):
    """The XML property list of value, as the C writer writes it."""
    out = bytearray(_HEADER)
    _write_value(value, 0, out)
    out += _FOOTER
    return bytes(out)


def frame(dictionary):
    """A framed message: length, then the XML body."""
    body = plist_bytes(dictionary)
    return struct.pack("=i", len(body)) + body


# ---- Reading -----------------------------------------------------------------------------


def read_exactly(sock, count):
    """count bytes, never more (descriptor messages may follow); EPIPE at end
    of file."""
    data = bytearray()
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except OSError as error:
            raise TessalineError(error.errno or errno.EIO) from None
        if not chunk:
            raise TessalineError(errno.EPIPE)
        data += chunk
    return bytes(data)


def parse_body(body):
    """The dictionary of a framed message's body."""
    try:
        value = plistlib.loads(body, fmt=plistlib.FMT_XML)
    except (plistlib.InvalidFileException, xml.parsers.expat.ExpatError, ValueError, TypeError):
        raise TessalineError(coreFoundationUnknownErr) from None
    if not isinstance(value, dict):
        raise TessalineError(paramErr)
    return value


def read_framed_dictionary(sock):
    (length,) = struct.unpack("=i", read_exactly(sock, 4))
    if length == 0:
        raise TessalineError(paramErr)
    if length < 0 or length > MAXIMUM_BODY_LENGTH:
        raise TessalineError(memFullErr)
    return parse_body(read_exactly(sock, length))


def read_descriptor(sock):
    """One descriptor message: the new descriptor, close-on-exec."""
    try:
        data, ancillary, flags, _ = sock.recvmsg(
            1, socket.CMSG_SPACE(array.array("i").itemsize), socket.MSG_CMSG_CLOEXEC
        )
    except OSError as error:
        raise TessalineError(error.errno or errno.EIO) from None
    received = []
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % array.array("i").itemsize
            received.extend(array.array("i", payload[:usable]))
    if not data:
        for fd in received:
            os.close(fd)
        raise TessalineError(errno.EPIPE)
    well_formed = (
        data == DESCRIPTOR_DATA
        and (flags & ~socket.MSG_CMSG_CLOEXEC) == 0
        and len(ancillary) == 1
        and ancillary[0][0] == socket.SOL_SOCKET
        and ancillary[0][1] == socket.SCM_RIGHTS
        and len(ancillary[0][2]) == array.array("i").itemsize
        and len(received) == 1
        and received[0] >= 0
    )
    if not well_formed:
        for fd in received:
            os.close(fd)
        raise TessalineError(errno.EINVAL)
    return received[0]


def read_response(sock):
    """The response dictionary and the descriptors it lists, received in
    order; on failure every descriptor received is closed."""
    response = read_framed_dictionary(sock)
    listed = response.get(DESCRIPTORS_KEY)
    if listed is None:
        return response, []
    if not isinstance(listed, list):
        raise TessalineError(kCFQErrBadData)
    for element in listed:
        if isinstance(element, bool) or not isinstance(element, int) or not 0 <= element < 2**31:
            raise TessalineError(kCFQErrBadData)
    descriptors = []
    try:
        for _ in listed:
            descriptors.append(read_descriptor(sock))
    except BaseException:
        for fd in descriptors:
            os.close(fd)
        raise
    return response, descriptors
