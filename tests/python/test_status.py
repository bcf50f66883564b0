"""The Python module's Status table is the C library's (common/StatusList.h)."""

import os
import re
import unittest

import tessaline
from tessaline._status import STATUS_ROWS

STATUS_LIST = os.path.join(os.environ["TESSALINE_SOURCE_DIR"], "common", "StatusList.h")


class StatusTable(unittest.TestCase):
    def test_rows_match_the_c_table(self):
        with open(STATUS_LIST, encoding="utf-8") as file:
            text = file.read()
        rows = {}
        for name, value, meaning in re.findall(
            r'^TESSALINE_STATUS\((\w+),\s*(-?\d+),\s*((?:"[^"]*"\s*)+)\)', text, re.M
        ):
            rows[int(value)] = (name, "".join(re.findall(r'"([^"]*)"', meaning)))
        self.assertEqual(STATUS_ROWS, rows)

    def test_error_carries_status_name_and_meaning(self):
        rows = [(-60005, "errAuthorizationDenied", "the right was denied"),
                (32, "EPIPE", "Broken pipe"), (-12345, None, "an unnamed status")]
        for status, name, meaning in rows:
            error = tessaline.TessalineError(status)
            self.assertEqual((error.status, error.name, error.meaning), (status, name, meaning))
        self.assertEqual(str(tessaline.TessalineError(-60005)),
                         "Status -60005 errAuthorizationDenied: the right was denied")


if __name__ == "__main__":
    unittest.main()
