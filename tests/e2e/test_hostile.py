"""One run over a directory of 10,000 archives mixed with everything else a
mask can meet: each regular archive is visited once and comes out right."""

import os
import shutil
import subprocess
import unittest
import zipfile

from welpo_e2e import BANNER, WINDOWS, WelpoCase, read_bytes

COUNT = 10_000


class HostileDirectory(WelpoCase):
    def make_unwritable(self, p):
        """Makes a file that cannot be opened for writing and returns the end of
        its skip line; None where this test cannot make one."""
        # Under Wine even the open for reading fails, as it asks to write the
        # file's attributes to keep its times, and Wine words
        # ERROR_ACCESS_DENIED "Access denied."
        skip = "cannot keep its date and time: Access denied."
        if os.geteuid() != 0:
            os.chmod(p, 0o444)
            return skip if WINDOWS else "cannot open it for writing: Permission denied"
        # Root writes through any mode bit; the immutable flag stops it.
        if shutil.which("chattr") and subprocess.run(["chattr", "+i", p], capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["chattr", "-i", p], capture_output=True)
            return skip if WINDOWS else "cannot open it for writing: Operation not permitted"
        return None

    def test_ten_thousand_archives_and_strangers(self):
        d = self.path("mixed")
        os.mkdir(d)
        original = read_bytes(self.pyzip("template.zip", {"member.txt": b"payload " * 20}))
        names = [f"a{i:05d}.zip" for i in range(COUNT)]
        for n in names:
            with open(os.path.join(d, n), "wb") as f:
                f.write(original)
        if not WINDOWS:  # Windows has no FIFOs; Wine shows one as a plain file
            os.mkfifo(os.path.join(d, "b_fifo.zip"))
        os.mkdir(os.path.join(d, "b_dir.zip"))
        os.symlink("nowhere.zip", os.path.join(d, "b_dangling.zip"))
        os.symlink("a00000.zip", os.path.join(d, "b_link.zip"))
        with open(os.path.join(d, "b_noend.zip"), "wb") as f:
            f.write(b"no end record here" * 100)
        locked = os.path.join(d, "b_locked.zip")
        with open(locked, "wb") as f:
            f.write(original)
        reason = self.make_unwritable(locked)
        self.write("note.txt", b"stamp\n")

        out = self.welpo("mixed/", "note.txt", timeout=120, status=1)

        field = b"\x07\x00\rstamp\n"
        want = [BANNER, b"Comment file: NOTE.TXT \n"]
        want += [b"\nAdding comment to MIXED/" + n.upper().encode() + b"\r" for n in names]
        want.append(b"\nAdding comment to MIXED/B_LINK.ZIP\r")
        if reason:
            want.append(b"\nAdding comment to MIXED/B_LOCKED.ZIP\rSkiped MIXED/B_LOCKED.ZIP, "
                        + reason.encode() + b"\r")
        else:
            want.append(b"\nAdding comment to MIXED/B_LOCKED.ZIP\r")
        want.append(b"\nAdding comment to MIXED/B_NOEND.ZIP\rSkiped MIXED/B_NOEND.ZIP, is this a ZIP file ?\r")
        want.append(b"\nReady\n")
        self.assertEqual(out, b"".join(want))

        updated = original[:-2] + field
        wrong = [n for n in names if read_bytes(os.path.join(d, n)) != updated]
        self.assertEqual(wrong, [])
        if reason:
            self.assertEqual(read_bytes(locked), original)
        self.assertEqual(read_bytes(os.path.join(d, "b_noend.zip")), b"no end record here" * 100)
        for n in names[:: COUNT // 20]:
            with zipfile.ZipFile(os.path.join(d, n)) as z:
                self.assertIsNone(z.testzip())
                self.assertEqual(z.comment, b"\rstamp\n")
            self.assertEqual(subprocess.run(["unzip", "-tqq", os.path.join(d, n)]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
