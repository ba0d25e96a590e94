"""The options for people and for scripts: the listing (-l), the quiet run
(-q), JSON Lines (--json) and a comment read from standard input ("-").
The run-level texts of each are in tests/run_cases.txt; here are the
archives themselves: what is listed of real comments, what every outcome
looks like to a JSON reader, and that -n with any of them changes nothing."""

import base64
import fcntl
import itertools
import json
import os
import subprocess
import time
import unittest

from welpo_e2e import BANNER, PREFIX, WELPO, WINDOWS, WelpoCase, env_without_cmnt, posix_only
from welpo_runs import (HAVE_STRACE, command, needs_strace, opened_for_writing, read_quietly,
                        read_trace, run, run_env, strace_command)

MEMBERS = {"m.txt": b"member " * 50}
READY = b"\nReady\n"
DRY = b"Dry run: no archive is changed\n"


def stat_all(p):
    st = os.stat(p)
    # Under Wine a read may move the access time, which is then set back.
    return (st.st_size, st.st_atime_ns, st.st_mtime_ns) + (() if WINDOWS else (st.st_ctime_ns,))


def json_lines(stdout):
    """Each line parsed alone, as a JSON Lines reader does; every byte of the
    output must belong to one."""
    assert stdout.endswith(b"\n"), stdout
    assert b"\r" not in stdout, stdout
    return [json.loads(line.decode("utf-8")) for line in stdout.split(b"\n")[:-1]]


class Options(WelpoCase):
    def state(self):
        """Every archive's bytes and times, read without moving them (the
        comment file's access time moves when it is read)."""
        return {n: (stat_all(self.path(n)), read_quietly(self.path(n)))
                for n in sorted(os.listdir(self.dir)) if n.endswith(".zip")}

    def feed(self, stdin, *args, status=0):
        """welpo with `stdin` as its standard input; checks stderr and status."""
        proc = subprocess.run([*PREFIX, WELPO, *args], cwd=self.dir, env=env_without_cmnt(),
                              input=stdin, capture_output=True, timeout=60)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, status, proc.stdout[-1000:])
        return proc.stdout

    def test_listing_shows_every_comment_and_changes_nothing(self):
        comments = [
            ("a_written.zip", b"\rHi Tue 05 Mar 1991\n\rsecond line\n"),
            ("b_lf.zip", b"one\ntwo\n"),
            ("c_crlf.zip", b"one\r\ntwo"),
            ("d_cr.zip", b"one\rtwo\r"),
            ("e_controls.zip", b"\x1b[2J\x07bell\x7f\ttab"),
            ("f_none.zip", b""),
            ("g_utf8.zip", "café ✓".encode()),
        ]
        for name, comment in comments:
            self.pyzip(name, MEMBERS, comment=comment)
        self.write("h_text.zip", b"no archive here " * 100)
        for n in os.listdir(self.dir):
            self.set_times(self.path(n))
        before = self.state()
        time.sleep(0.02)  # a status-change time set now would differ
        want = (BANNER +
                b"\nComment of A_WRITTEN.ZIP:\n  Hi Tue 05 Mar 1991\n  second line\n"
                b"\nComment of B_LF.ZIP:\n  one\n  two\n"
                b"\nComment of C_CRLF.ZIP:\n  one\n  two\n"
                b"\nComment of D_CR.ZIP:\n  one\n  two\n"
                b"\nComment of E_CONTROLS.ZIP:\n  ?[2J?bell??tab\n"
                b"\nComment of F_NONE.ZIP:\n  (no comment)\n"
                b"\nComment of G_UTF8.ZIP:\n  " + "café ✓".encode() + b"\n"
                b"\nComment of H_TEXT.ZIP:\nSkiped H_TEXT.ZIP, is this a ZIP file ?\n" + READY)
        cmd = command("-l", "*.zip")
        trace = self.path("..", os.path.basename(self.dir) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        if HAVE_STRACE and not WINDOWS:
            cmd = strace_command(cmd, trace, "-e", "trace=open,openat")
        proc = run(cmd, self.dir)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode), (want, b"", 1))
        if HAVE_STRACE and not WINDOWS:
            self.assertEqual(opened_for_writing(read_trace(trace)), [])
        self.assertEqual(self.state(), before)

        # The same comments to a program: exactly, bytes included.
        objects = json_lines(self.welpo("--json", "-l", "*.zip", status=1))
        self.assertEqual([o.get("comment") for o in objects[:-1]],
                         [c.decode() for _, c in comments] + [None])
        self.assertEqual(objects[-1], {"type": "summary", "dry_run": False, "list": True, "updated": 0,
                                       "unchanged": 7, "skipped": 1, "error": 0, "status": 1})
        self.assertEqual(self.state(), before)

    @posix_only
    def test_listing_of_archives_that_cannot_be_read(self):
        self.pyzip("a_locked.zip", MEMBERS, comment=b"held")
        self.pyzip("b_fine.zip", MEMBERS, comment=b"fine")
        holder = open(self.path("a_locked.zip"), "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)  # longer than welpo waits
        self.assertEqual(self.welpo("-l", status=1),
                         BANNER + b"\nComment of A_LOCKED.ZIP:\nSkiped A_LOCKED.ZIP, another program has it locked\n"
                         b"\nComment of B_FINE.ZIP:\n  fine\n" + READY)

    @needs_strace
    def test_listing_of_an_archive_whose_read_fails(self):
        self.pyzip("a.zip", MEMBERS, comment=b"x")
        # The archive's reads alone: a sanitizer reads files of its own.
        proc = run(strace_command(command("--list", "a"), os.devnull, "-P", self.path("a.zip"),
                                  "-e", "inject=pread64:error=EIO"), self.dir)
        self.assertEqual((proc.stdout, proc.returncode),
                         (BANNER + b"\nComment of A.ZIP:\nSkiped A.ZIP, cannot read it: Input/output error\n" + READY,
                          1))

    def archive_object(self, path, outcome, reason=None, status=0, **extra):
        return {"type": "archive", "path": path, "outcome": outcome, "reason": reason, "status": status,
                **extra}

    def test_json_for_every_outcome_it_can_provoke_here(self):
        self.write("note.txt", b"new\n")
        self.pyzip("a_update.zip", MEMBERS, comment=b"old")
        self.pyzip("b_same.zip", MEMBERS, comment=b"\rnew\n")
        self.write("c_text.zip", b"no archive here " * 100)
        os.mkdir(self.path("sub"))
        self.pyzip("sub/d.zip", MEMBERS)
        for n in os.listdir(self.dir):
            self.set_times(self.path(n))

        def summary(updated, unchanged, skipped, status, dry_run=False):
            return {"type": "summary", "dry_run": dry_run, "list": False, "updated": updated,
                    "unchanged": unchanged, "skipped": skipped, "error": 0, "status": status}
        want = [self.archive_object("a_update.zip", "updated"),
                self.archive_object("b_same.zip", "unchanged"),
                self.archive_object("c_text.zip", "skipped", "is this a ZIP file ?", 1)]
        before = self.state()
        # A dry run tells what would become of each one, and changes nothing.
        self.assertEqual(json_lines(self.welpo("--json", "-n", "*", "note.txt", status=1)),
                         want + [summary(1, 1, 1, 1, dry_run=True)])
        self.assertEqual(self.state(), before)
        self.assertEqual(json_lines(self.welpo("*", "--json", "note.txt", status=1)),
                         want + [summary(1, 1, 1, 1)])
        self.assert_reads(self.path("a_update.zip"), MEMBERS, b"\rnew\n")
        # The path as opened: the directory as typed, the name as it holds it.
        sep = "\\" if WINDOWS else "/"
        self.assertEqual(json_lines(self.welpo("--json", "SUB" + sep if WINDOWS else "sub/", "/r")),
                         [self.archive_object("SUB\\d.zip" if WINDOWS else "sub/d.zip", "unchanged"),
                          summary(0, 1, 0, 0)])

    @posix_only
    def test_json_for_an_archive_locked_by_another_program(self):
        self.write("note.txt", b"new\n")
        self.pyzip("a.zip", MEMBERS)
        holder = open(self.path("a.zip"), "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)
        self.assertEqual(json_lines(self.welpo("--json", "a", "note.txt", status=1))[0],
                         self.archive_object("a.zip", "skipped", "another program has it locked", 1))

    @needs_strace
    def test_json_for_failures_the_system_reports(self):
        self.write("note.txt", b"new\n")
        cases = [
            # what, options, injected, object
            ("cannot read", [], ["-P", self.path("a.zip"), "-e", "inject=pread64:error=EIO"],
             ("skipped", "cannot read it: Input/output error", 1)),
            ("cannot open for writing, foreseen", ["-n"],
             ["-e", "inject=faccessat,faccessat2:error=EACCES"],
             ("skipped", "cannot open it for writing: Permission denied", 1)),
            ("lost its times", [], ["-e", "inject=utimensat:error=EPERM"],
             ("error", "was updated but lost its date and time: Operation not permitted", 1)),
        ]
        for what, options, inject, (outcome, reason, status) in cases:
            with self.subTest(what):
                self.pyzip("a.zip", MEMBERS)
                proc = run(strace_command(command("--json", *options, "a", "note.txt"), os.devnull,
                                          *inject), self.dir)
                objects = json_lines(proc.stdout)
                self.assertEqual(objects[0], self.archive_object("a.zip", outcome, reason, status))
                self.assertEqual((objects[1]["status"], proc.returncode), (status, status))
                self.assertEqual(objects[1]["error" if outcome == "error" else "skipped"], 1)

    @posix_only
    def test_json_gives_names_and_comments_that_are_no_utf8_exactly(self):
        name = b"\x1besc\xff\nline.zip"
        comment = b"caf\xe9\r\n\x1b[0m"
        self.pyzip(os.fsdecode(name), MEMBERS, comment=comment)
        self.write("note.txt", b"x\n")
        # For people the name cannot break a line or drive the terminal.
        self.assertEqual(self.welpo("-l", "*"),
                         BANNER + b"\nComment of ?ESC\xff?LINE.ZIP:\n  caf\xe9\n  ?[0m\n" + READY)
        (archive, _) = json_lines(self.welpo("--json", "-l"))
        self.assertEqual(archive["path"], "\x1besc\ufffd\nline.zip")
        self.assertEqual(base64.b64decode(archive["path_base64"]), name)
        self.assertEqual(archive["comment"], "caf\ufffd\r\n\x1b[0m")
        self.assertEqual(base64.b64decode(archive["comment_base64"]), comment)
        self.assertNotIn("reason_base64", archive)
        # A mask that is no UTF-8 reaches the run-level error too.
        (error,) = json_lines(self.welpo("--json", os.fsdecode(b"\xfe"), "note.txt", status=2))
        self.assertEqual(error["message"], "Error: ZIP file(s) \ufffd.ZIP not found.")
        self.assertEqual(base64.b64decode(error["message_base64"]), b"Error: ZIP file(s) \xfe.ZIP not found.")

    def test_quiet_runs_print_only_what_went_wrong(self):
        self.write("note.txt", b"new\n")
        self.pyzip("a.zip", MEMBERS)
        self.pyzip("b.zip", MEMBERS, comment=b"old")
        self.assertEqual(self.welpo("-q", "*", "note.txt"), b"")
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\rnew\n")
        self.assert_reads(self.path("b.zip"), MEMBERS, b"\rnew\n")
        self.write("c.zip", b"no archive")
        self.pyzip("d.zip", MEMBERS)
        self.assertEqual(self.welpo("*", "--quiet", "/r", status=1),
                         b"\nRemoving comment from C.ZIP\rSkiped C.ZIP, is this a ZIP file ?\r\n")
        self.assert_reads(self.path("a.zip"), MEMBERS, b"")
        self.assert_reads(self.path("d.zip"), MEMBERS, b"")

    def test_comment_from_standard_input(self):
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        mode = BANNER + b"Comment file: - \n\nAdding comment to A.ZIP\r" + READY
        for what, stdin, want in [
            ("a line", b"from a pipe\n", b"\rfrom a pipe\n"),
            ("a line end alone", b"\n", b"\r\n"),
            # Every piece of 79 behind its CR: all 2,000 bytes are there.
            ("exactly the limit", b"x" * 2000, (b"\r" + b"x" * 79) * 25 + b"\r" + b"x" * 25),
        ]:
            with self.subTest(what):
                self.assertEqual(self.feed(stdin, "a", "-"), mode)
                self.assert_reads(self.path("a.zip"), MEMBERS, want)
        before = self.state()
        # Nothing at all is a producer that failed, not a comment.
        self.assertEqual(self.feed(b"", "a", "-", status=2), BANNER + b"Error: Comment file - is empty\n")
        self.assertEqual(self.feed(b"x" * 2001, "a", "-", status=2), BANNER + b"Error: Commentfile - too large\n")
        # Every byte counts, as on disk: a CR LF read as text would count one.
        self.assertEqual(self.feed(b"\r\n" * 1001, "a", "-", status=2),
                         BANNER + b"Error: Commentfile - too large\n")
        # Read before the search: a refused comment ends the run before it.
        self.assertEqual(self.feed(b"x" * 2001, "none", "-", status=2),
                         BANNER + b"Error: Commentfile - too large\n")
        self.assertEqual(self.feed(b"PK\x05\x06", "a", "-", status=2),
                         BANNER + b"Error: Commentfile - holds a ZIP end record signature\n")
        self.assertEqual(self.feed(b"fine\n", "none", "-", status=2),
                         BANNER + b"Error: ZIP file(s) NONE.ZIP not found.\n")
        self.assertEqual(self.feed(b"fine\n", "-n", "a", "-"),
                         BANNER + DRY + b"Comment file: - \n\nAdding comment to A.ZIP\r" + READY)
        self.assertEqual(self.state(), before)
        # "--" makes "-" no option, and it stays standard input.
        self.assertEqual(self.feed(b"tail\n", "a", "--", "-"), mode)
        self.assert_reads(self.path("a.zip"), MEMBERS, b"\rtail\n")

    @posix_only
    def test_comment_from_a_closed_standard_input(self):
        self.pyzip("a.zip", MEMBERS)
        proc = subprocess.run([WELPO, "a", "-"], cwd=self.dir, env=env_without_cmnt(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                              preexec_fn=lambda: os.close(0))
        self.assertEqual((proc.stdout, proc.returncode),
                         (BANNER + b"Error: Comment file - cannot be read: Bad file descriptor\n", 2))

    def test_every_option_with_the_dry_run_changes_nothing(self):
        self.write("note.txt", b"new\n")
        self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.write("b.zip", b"no archive")
        for n in os.listdir(self.dir):
            self.set_times(self.path(n))
        before = self.state()
        time.sleep(0.02)
        options = ["-l", "-q", "--json"]
        for count in range(len(options) + 1):
            for chosen in itertools.combinations(options, count):
                for second in ("note.txt", "/r"):
                    with self.subTest(chosen + (second,)):
                        out = self.welpo(*chosen, "-n", "*", second, status=1)
                        if "--json" in chosen:
                            self.assertTrue(json_lines(out)[-1]["dry_run"])
                        elif "-q" not in chosen:
                            self.assertIn(DRY, out)
                        self.assertEqual(self.state(), before)


if __name__ == "__main__":
    unittest.main()
