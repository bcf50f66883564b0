"""What counts as a valid copy of the tool: the C library's rule (owned by
root, mode exactly 04555 on a regular file, the template's size and
whole-second modification time)."""

import os
import shutil
import tempfile
import unittest

import tessaline


@unittest.skipUnless(os.getuid() == 0, "making root-owned set-user-ID files needs root")
class ValidCopy(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.template = os.path.join(self.folder, "template")
        with open(self.template, "wb") as file:
            file.write(b"#!/bin/true\n" * 10)
        os.utime(self.template, ns=(1_000_000_000_500_000_000, 1_000_000_000_500_000_000))

    def tearDown(self):
        shutil.rmtree(self.folder)

    def copy(self, name, mode=0o4555, extra=b"", mtime_ns=1_000_000_000_900_000_000, uid=0):
        path = os.path.join(self.folder, name)
        shutil.copyfile(self.template, path)
        with open(path, "ab") as file:
            file.write(extra)
        os.chown(path, uid, 0)
        os.chmod(path, mode)
        os.utime(path, ns=(mtime_ns, mtime_ns))
        return path

    def test_rows(self):
        rows = [
            ("valid: same second, other nanoseconds", {}, True),
            ("not set-user-ID", {"mode": 0o555}, False),
            ("writable by its owner", {"mode": 0o4755}, False),
            ("another size", {"extra": b"x"}, False),
            ("another second", {"mtime_ns": 1_000_000_001_000_000_000}, False),
            ("not root's", {"uid": 1}, False),
        ]
        for index, (behaviour, changes, valid) in enumerate(rows):
            with self.subTest(behaviour):
                path = self.copy("copy%d" % index, **changes)
                self.assertEqual(tessaline.is_valid_copy(path, self.template), valid)
        self.assertFalse(tessaline.is_valid_copy(os.path.join(self.folder, "none"), self.template))
        self.assertFalse(tessaline.is_valid_copy(self.folder, self.template))


if __name__ == "__main__":
    unittest.main()
