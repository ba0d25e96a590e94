"""The comment as the file gives it (--verbatim), read back by real readers,
and the kinds of run-level errors a script tells apart in --json."""

import json
import os
import subprocess
import time
import unittest

from welpo_e2e import BANNER, PREFIX, WELPO, WelpoCase, env_without_cmnt, posix_only, read_bytes

MEMBERS = {"m.txt": b"member " * 20}
READY = b"\nReady\n"


def stamp():
    """Today as the date placeholder becomes it."""
    return time.strftime("%a %d %b %Y", time.localtime()).encode()


def json_lines(stdout):
    return [json.loads(line) for line in stdout.split(b"\n")[:-1]]


class Verbatim(WelpoCase):
    def unzip_z(self, p):
        return subprocess.run(["unzip", "-z", p], capture_output=True, check=True).stdout.split(b"\n", 1)[1]

    def test_the_comment_is_the_files_bytes(self):
        text = (b"CR LF\r\nlone CR\rhttps://example.org/" + b"u" * 300 + b"\n"
                b"stamped ddd-dd-mmm-jjjj.\n\x1a after Ctrl+Z\r\n")
        self.write("note.txt", text)
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.set_times(self.path("a.zip"))
        self.assertEqual(self.welpo("--verbatim", "a", "note.txt"),
                         BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to A.ZIP\r" + READY)
        want = text.replace(b"ddd-dd-mmm-jjjj", stamp())
        self.assert_times_kept(self.path("a.zip"))
        self.assert_reads(self.path("a.zip"), MEMBERS, want)
        # unzip shows it as it shows the same bytes that zipfile wrote.
        self.pyzip("b.zip", MEMBERS, comment=want)
        self.assertEqual(self.unzip_z(self.path("a.zip")), self.unzip_z(self.path("b.zip")))
        # A listing shows what is there, every line of it.
        self.assertIn(b"  https://example.org/" + b"u" * 300 + b"\n", self.welpo("-l", "a"))

    def test_the_limits_stand(self):
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        before = read_bytes(self.path("a.zip"))
        for what, text, line in [
            ("too large", b"\n" * 2001, b"Error: Commentfile NOTE.TXT too large\n"),
            ("signature", b"x\x1aPK\x05\x06", b"Error: Commentfile NOTE.TXT holds a ZIP end record signature\n"),
        ]:
            with self.subTest(what):
                self.write("note.txt", text)
                self.assertEqual(self.welpo("--verbatim", "a", "note.txt", status=2), BANNER + line)
                self.assertEqual(read_bytes(self.path("a.zip")), before)
        # Exactly the limit: 2,000 bytes, none added, none cut.
        self.write("note.txt", b"\r\n" * 1000)
        self.welpo("--verbatim", "a", "note.txt")
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\r\n" * 1000)
        # Without it, the text rules as designed.
        self.write("note.txt", b"x\r\ny")
        self.welpo("a", "note.txt")
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\rx\n\ry")


class ErrorKinds(WelpoCase):
    def feed(self, stdin, *args, env=None, preexec_fn=None):
        proc = subprocess.run([*PREFIX, WELPO, "--json", *args], cwd=self.dir,
                              env=env or env_without_cmnt(), input=stdin, capture_output=True,
                              timeout=60, preexec_fn=preexec_fn)
        self.assertEqual((proc.stderr, proc.returncode), (b"", 2))
        (error,) = json_lines(proc.stdout)
        return error

    def test_every_run_level_error_names_its_kind(self):
        self.pyzip("a.zip", MEMBERS)
        self.write("big.txt", b"x" * 2001)
        self.write("zip.txt", b"PK\x05\x06")
        before = read_bytes(self.path("a.zip"))
        cases = [
            ("archives_not_found", b"", ["release-1.0", "/r"], {}),
            ("comment_file_not_found", b"", ["a", "missing.txt"], {}),
            ("comment_file_too_large", b"", ["a", "big.txt"], {}),
            ("comment_file_signature", b"", ["a", "zip.txt"], {}),
            ("comment_file_empty", b"", ["a", "-"], {}),
            ("no_comment_file", b"", ["a"], {}),
            ("bad_jobs", b"", ["a", "/r"], {"WELPO_JOBS": "1025"}),
        ]
        for kind, stdin, args, env in cases:
            with self.subTest(kind):
                error = self.feed(stdin, *args, env=env_without_cmnt(**env))
                self.assertEqual((error["type"], error["kind"], error["status"]), ("error", kind, 2))
                self.assertEqual(read_bytes(self.path("a.zip")), before)
        # The mask as typed beside the message's cut text.
        error = self.feed(b"", "release-1.0", "/r")
        self.assertEqual((error["mask"], error["message"]),
                         ("release-1.0", "Error: ZIP file(s) RELEASE-.ZIP not found."))
        self.assertNotIn("mask", self.feed(b"", "a", "big.txt"))
        # Plain text shows the same line it always did.
        self.write("note.txt", b"")
        proc = subprocess.run([*PREFIX, WELPO, "a", "-"], cwd=self.dir, env=env_without_cmnt(),
                              input=b"", capture_output=True, timeout=60)
        self.assertEqual((proc.stdout, proc.returncode), (BANNER + b"Error: Comment file - is empty\n", 2))
        # An empty comment file is no refusal: it empties the comments, as designed.
        self.assertEqual(self.welpo("a", "note.txt"),
                         BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to A.ZIP\r" + READY)

    @posix_only
    def test_an_unreadable_comment_file(self):
        self.pyzip("a.zip", MEMBERS)
        error = self.feed(b"", "a", "-", preexec_fn=lambda: os.close(0))
        self.assertEqual(error["kind"], "comment_file_unreadable")
        self.assertEqual(error["message"], "Error: Comment file - cannot be read: Bad file descriptor")


if __name__ == "__main__":
    unittest.main()
