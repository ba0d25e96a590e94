"""Where Windows and POSIX differ: the same answers where the program's own
rules decide, and each system's own where its file system does."""

import os
import select
import signal
import subprocess
import time
import unittest
import zipfile

from welpo_e2e import BANNER, PREFIX, WELPO, WelpoCase, env_without_cmnt, read_bytes, windows_only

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

    def test_names_of_devices_are_archives_like_any_other(self):
        # Windows reads "con.zip", "nul.zip" and "com1.zip" in a path as its
        # devices; an archive of the listing is opened by its name as listed.
        names = ["aux.zip", "com1.zip", "con.zip", "lpt1.zip", "nul.zip", "prn.zip"]
        for name in names:
            self.pyzip(name, {"m": b"member"}, comment=b"old")
        self.write("note.txt", b"new\n")
        shown = [n.upper().encode() for n in names]
        self.assertEqual(self.welpo("-l", "*"), BANNER + b"".join(
            b"\nComment of " + n + b":\n  old\n" for n in shown) + b"\nReady\n")
        lines = b"Comment file: NOTE.TXT \n" + b"".join(b"\nAdding comment to " + n + b"\r" for n in shown) + b"\nReady\n"
        self.assertEqual(self.welpo("-n", "*", "note.txt"), BANNER + b"Dry run: no archive is changed\n" + lines)
        self.assertEqual(self.welpo("*", "note.txt"), BANNER + lines)
        for name in names:
            self.assert_reads(self.path(name), {"m": b"member"}, b"\rnew\n")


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


    def test_ctrl_c_ends_the_run_once_the_archives_in_flight_are_done(self):
        # Wine turns SIGINT into the console's Ctrl+C: the control handler
        # runs on a thread of its own while the console's lock is held.
        count = 600
        originals = {}
        for i in range(count):
            p = self.pyzip(f"a{i:03d}.zip", {"m.txt": b"member %d " % i * 20})
            originals[p] = read_bytes(p)
        self.write("note.txt", b"new\n")
        proc = subprocess.Popen([*PREFIX, WELPO, "*.zip", "note.txt"], cwd=self.dir, env=env_without_cmnt(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, deadline = b"", time.monotonic() + 60
        while out.count(b"Adding comment") < 20 and time.monotonic() < deadline:
            if select.select([proc.stdout], [], [], 0.5)[0]:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                out += chunk
        os.kill(proc.pid, signal.SIGINT)
        try:
            rest, err = proc.communicate(timeout=60)  # it waited for ever once
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
        out += rest
        self.assertEqual((proc.returncode, err), (0xC000013A & 0xFF, b""))
        self.assertNotIn(b"Ready", out)
        lines = out[len(BANNER + b"Comment file: NOTE.TXT \n"):].split(b"\r")
        self.assertEqual(lines.pop(), b"")
        printed = len(lines)
        self.assertEqual(lines, [b"\nAdding comment to A%03d.ZIP" % i for i in range(printed)])
        self.assertLess(printed, count)
        # Every archive begun was finished, and none after it touched.
        for i, (p, data) in enumerate(originals.items()):
            with self.subTest(p):
                if i < printed:
                    with zipfile.ZipFile(p) as z:
                        self.assertIsNone(z.testzip())
                        self.assertEqual(z.comment, b"\rnew\n")
                else:
                    self.assertEqual(read_bytes(p), data)


if __name__ == "__main__":
    unittest.main()
