"""What a shell hands over: names beginning with "-", masks it expanded,
and a comment piped in from a producer that failed, from a descriptor set
not to wait, or typed at a terminal. The texts of the refusals are in
tests/run_cases.txt; here are the archives and the standard input."""

import base64
import json
import os
import pty
import select
import signal
import subprocess
import time

from welpo_e2e import BANNER, PREFIX, WELPO, WINDOWS, WelpoCase, env_without_cmnt, posix_only
from welpo_runs import read_quietly

MEMBERS = {"m.txt": b"member " * 50}
READY = b"\nReady\n"
EMPTY = BANNER + b"Error: Comment file - is empty\n"
TOO_MANY = BANNER + (b"Error: more than two arguments: quote a mask that holds * or ? "
                     b"(welpo '*.zip' note.txt)\n")
PROMPT = b"Type the comment; end it with Ctrl+D\n"


class CommandLine(WelpoCase):
    def state(self):
        """Every archive's bytes and times, read without moving them."""
        out = {}
        for n in sorted(os.listdir(self.dir)):
            if n.endswith(".zip"):
                st = os.stat(self.path(n))
                out[n] = (st.st_size, st.st_mtime_ns, st.st_ctime_ns, read_quietly(self.path(n)))
        return out

    def shell(self, line, status, stdin=subprocess.DEVNULL):
        """`line` run by sh in the test's directory, welpo as $WELPO."""
        proc = subprocess.run(["sh", "-c", line], cwd=self.dir, stdin=stdin, capture_output=True,
                              env=env_without_cmnt(WELPO=WELPO), timeout=60)
        self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
        return proc

    def test_a_name_beginning_with_a_dash(self):
        self.pyzip("-r.zip", MEMBERS, comment=b"old")
        self.write("-note", b"dash\n")
        before = self.state()
        self.assertEqual(self.welpo("-r.zip", "/r", status=2),
                         BANNER + b"Error: unknown option -r.zip (welpo --help lists them)\n")
        self.assertEqual(self.state(), before)
        for args in (["--", "-r.zip", "-note"], ["./-r.zip", "./-note"], ["-q", "--", "-r", "-note"]):
            with self.subTest(args):
                self.pyzip("-r.zip", MEMBERS, comment=b"old")
                self.welpo(*args)
                self.assert_reads(self.path("-r.zip"), MEMBERS, b"\rdash\n")

    @posix_only
    def test_a_mask_the_shell_expanded_changes_nothing(self):
        # Two archives and a text file that only looks like one.
        self.pyzip("My Release 3.0.zip", MEMBERS, comment=b"one")
        self.pyzip("b.zip", MEMBERS, comment=b"two")
        self.write("README.zip", b"not an archive\n")
        self.write("note.txt", b"new\n")
        before = self.state()
        for line in ('"$WELPO" *.zip /r', '"$WELPO" *.zip note.txt', '"$WELPO" -n -q *.zip /r',
                     '"$WELPO" --json *.zip note.txt'):
            with self.subTest(line):
                proc = self.shell(line, 2)
                if "--json" in line:
                    (error,) = [json.loads(x) for x in proc.stdout.splitlines()]
                    self.assertEqual((error["type"], error["status"]), ("error", 2))
                    self.assertIn("more than two arguments", error["message"])
                else:
                    # Quiet: the error alone, without the banner.
                    self.assertEqual(proc.stdout, TOO_MANY[len(BANNER):] if "-q" in line else TOO_MANY)
                self.assertEqual(self.state(), before)
        # Quoted, the same mask does what was meant.
        self.shell("\"$WELPO\" -q '*.zip' /r", 1)
        self.assert_reads(self.path("b.zip"), MEMBERS, b"")

    def feed(self, stdin, *args, status=0):
        proc = subprocess.run([*PREFIX, WELPO, *args], cwd=self.dir, env=env_without_cmnt(),
                              input=stdin, capture_output=True, timeout=60)
        self.assertEqual((proc.stderr, proc.returncode), (b"", status), proc.stdout[-1000:])
        return proc.stdout

    def test_an_empty_standard_input_changes_nothing(self):
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.pyzip("b.zip", MEMBERS, comment=b"kept")
        self.write("empty.txt", b"")
        before = self.state()
        self.assertEqual(self.feed(b"", "*", "-", status=2), EMPTY)
        self.assertEqual(self.feed(b"", "-n", "*", "-", status=2), BANNER + b"Dry run: no archive is changed\n" +
                         EMPTY[len(BANNER):])
        # Read before the search: the mask finding nothing is not told.
        self.assertEqual(self.feed(b"", "none", "-", status=2), EMPTY)
        (error,) = [json.loads(x) for x in self.feed(b"", "--json", "*", "-", status=2).splitlines()]
        self.assertEqual((error["message"], error["status"]), ("Error: Comment file - is empty", 2))
        self.assertEqual(self.state(), before)
        # An empty comment file still empties the comments, as it always did.
        self.welpo("a", "empty.txt")
        self.assert_reads(self.path("a.zip"), MEMBERS, b"")
        self.assert_reads(self.path("b.zip"), MEMBERS, b"kept")

    @posix_only
    def test_a_producer_that_failed_changes_nothing(self):
        self.pyzip("rel1.zip", MEMBERS, comment=b"one")
        self.pyzip("rel2.zip", MEMBERS, comment=b"two")
        before = self.state()
        for line in ('false | "$WELPO" "rel*" -', '"$WELPO" "rel*" - < /dev/null',
                     'git -C /nonexistent log -1 2>/dev/null | "$WELPO" "rel*" -',
                     'no-such-producer 2>/dev/null | "$WELPO" "rel*" -'):
            with self.subTest(line):
                self.assertEqual(self.shell(line, 2).stdout, EMPTY)
                self.assertEqual(self.state(), before)

    @posix_only
    def test_a_standard_input_set_not_to_wait_is_waited_for(self):
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)  # the flag lives in the open file: welpo shares it
        try:
            proc = subprocess.Popen([WELPO, "a", "-"], cwd=self.dir, env=env_without_cmnt(),
                                    stdin=read_end, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(read_end)
            # The comment comes late and in two writes; welpo must wait for both.
            time.sleep(0.3)
            os.write(write_end, b"late ")
            time.sleep(0.2)
            os.write(write_end, b"comment\n")
        finally:
            os.close(write_end)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err, proc.returncode),
                         (BANNER + b"Comment file: - \n\nAdding comment to A.ZIP\r" + READY, b"", 0))
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\rlate comment\n")

    def at_terminal(self, typed=None, interrupt=False):
        """welpo a - with a terminal as its standard input: waits for the
        prompt, then types `typed` or sends Ctrl+C as the terminal would."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([WELPO, "a", "-"], cwd=self.dir, env=env_without_cmnt(),
                                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        os.close(slave)
        try:
            # The prompt comes before anything is read: wait for it first.
            err = b""
            while not err.endswith(b"\n"):
                ready, _, _ = select.select([proc.stderr], [], [], 30)
                self.assertTrue(ready, "no prompt on standard error")
                chunk = os.read(proc.stderr.fileno(), 100)
                self.assertTrue(chunk, err)
                err += chunk
            self.assertEqual(err, PROMPT)
            if interrupt:
                os.killpg(proc.pid, signal.SIGINT)
            else:
                os.write(master, typed)
            out, rest = proc.communicate(timeout=60)
        finally:
            os.close(master)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return out, rest, proc.returncode

    @posix_only
    def test_a_terminal_is_told_what_is_awaited(self):
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        # Typed, then Ctrl+D at the start of a line ends it.
        self.assertEqual(self.at_terminal(typed=b"typed here\n\x04"),
                         (BANNER + b"Comment file: - \n\nAdding comment to A.ZIP\r" + READY, b"", 0))
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\rtyped here\n")
        # Ctrl+C while it is typed ends the run as an interrupted one, nothing changed.
        before = self.state()
        self.assertEqual(self.at_terminal(interrupt=True),
                         (BANNER, b"", -signal.SIGINT))
        self.assertEqual(self.state(), before)

    @posix_only
    def test_names_and_comments_that_would_drive_the_terminal(self):
        csi, rlo = b"\x9b", "\u202e".encode()
        name = b"photo" + rlo + b"gnp" + csi + b".zip"
        comment = b"line one " + rlo + b"txt.exe\r\n\xc2\x9b" + b"31m red " + csi + b"0m\r\n" + \
            "\u2066iso\u2069 caf\u00e9".encode() + b" \xff"
        self.pyzip(os.fsdecode(name), MEMBERS, comment=comment)
        self.assertEqual(self.welpo("-l", "photo*"), BANNER +
                         b"\nComment of PHOTO?GNP?.ZIP:\n"
                         b"  line one ?txt.exe\n  ?31m red ?0m\n  ?iso? caf\xc3\xa9 \xff\n" + READY)
        # Programs get the bytes exactly.
        (archive, _) = [json.loads(x) for x in self.welpo("--json", "-l", "photo*").splitlines()]
        path = base64.b64decode(archive["path_base64"]) if "path_base64" in archive else \
            archive["path"].encode()
        self.assertEqual(path, name)
        got = base64.b64decode(archive["comment_base64"]) if "comment_base64" in archive else \
            archive["comment"].encode()
        self.assertEqual(got, comment)


if __name__ == "__main__":
    import unittest
    unittest.main()
