"""The one exception type, and the names and meanings of Status values."""

import errno
import os

from ._status import STATUS_ROWS


def status_name(status):
    """'errAuthorizationDenied', 'EPIPE', or None for a value without a name."""
    row = STATUS_ROWS.get(status)
    if row is not None:
        return row[0]
    if status > 0:
        return errno.errorcode.get(status)
    return None


def status_meaning(status):
    """A one-line meaning for a person."""
    row = STATUS_ROWS.get(status)
    if row is not None:
        return row[1]
    if status > 0 and status in errno.errorcode:
        return os.strerror(status)
    return "an unnamed status"


class TessalineError(Exception):
    """A request that did not succeed.

    status: the Status (0 never); name and meaning: as status_name and
    status_meaning give them; from_command: True when the exchange worked and
    the tool's command answered this Status, False when the exchange itself
    failed; diagnostics: the tool's lines worth showing ("" when none were
    collected); route: which way the request went ("socket" or
    "set-user-ID", as tessaline.ROUTE_SOCKET and ROUTE_SETUID), None when
    the error came from no request."""

    def __init__(self, status, from_command=False, diagnostics="", route=None):
        self.status = status
        self.route = route
        self.name = status_name(status)
        self.meaning = status_meaning(status)
        self.from_command = from_command
        self.diagnostics = diagnostics
        super().__init__(self.describe())

    def describe(self):
        """'Status -60005 errAuthorizationDenied: the right was denied'"""
        name = " " + self.name if self.name else ""
        return "Status %d%s: %s" % (self.status, name, self.meaning)
