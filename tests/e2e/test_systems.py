"""Where Windows and POSIX differ: the same answers where the program's own
rules decide, and each system's own where its file system does."""

import os
import unittest

from welpo_e2e import BANNER, WelpoCase, windows_only

REMOVE = BANNER + b"Remove comment mode\n"


class BothSystems(WelpoCase):
    def test_only_long_names_match(self):
        # Windows' own search would also match the 8.3 alias of d.zipx
        # (D~1.ZIP) and of the long name, and a directory.
        for name in ("a.zip", "d.zipx", "a-rather-long-archive-name.zip", "x.zip.old"):
            self.pyzip(name, {"m": b"member"})
        os.mkdir(self.path("dir.zip"))
        self.assertEqual(self.welpo("*.zip", "/r"),
                         REMOVE + b"\nRemoving comment from A-RATHER-LONG-ARCHIVE-NAME.ZIP\r"
                         b"\nRemoving comment from A.ZIP\r\nReady\n")


@windows_only
class WindowsOnly(WelpoCase):
    """Runs under Wine, whose drive Z: is the Unix root."""

    def setUp(self):
        super().setUp()
        self.pyzip("one.zip", {"a.txt": b"alpha"})
        os.mkdir(self.path("my releases"))
        self.pyzip("my releases/r.zip", {"r.txt": b"rc"})
        self.write("my note.txt", b"hello\n")

    def test_drives_letter_case_and_words(self):
        here = "Z:" + self.dir.replace("/", "\\")
        cases = [
            ("drive and path", [here + "\\*.zip", "/r"],
             REMOVE + b"\nRemoving comment from " + here.upper().encode() + b"\\ONE.ZIP\r\nReady\n", 0),
            ("drive alone", ["z:", "/r"], REMOVE + b"\nRemoving comment from Z:ONE.ZIP\r\nReady\n", 0),
            ("missing drive", ["q:\\", "/r"], BANNER + b"Error: ZIP file(s) Q:\\*.ZIP not found.\n", 2),
            # Not "MY RELEASES\": quoted for its blank, its last backslash
            # would stand before the closing quote and make it a character.
            ("directory in any case", ["MY RELEASES/", "/r"],
             REMOVE + b"\nRemoving comment from MY RELEASES/R.ZIP\r\nReady\n", 0),
            ("comment file in any case", ["one", "MY NOTE.TXT"],
             BANNER + b"Comment file: MY NOTE.TXT \n\nAdding comment to ONE.ZIP\r\nReady\n", 0),
            ("a quote inside a word", ['x"y', "/r"], BANNER + b'Error: ZIP file(s) X"Y.ZIP not found.\n', 2),
        ]
        for what, args, want, status in cases:
            with self.subTest(what):
                self.assertEqual(self.welpo(*args, status=status), want)


if __name__ == "__main__":
    unittest.main()
