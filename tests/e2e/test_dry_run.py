"""The dry run: the lines and the exit status of the real run, as far as they
can be known without writing, and not one byte, time or open for writing of
any archive. `-n` and `--dry-run` are taken out wherever they stand, up to a
`--`, after which every argument is an ordinary one."""

import fcntl
import os
import shutil
import subprocess
import time
import unittest

from welpo_e2e import BANNER, WELPO, WINDOWS, WelpoCase
from welpo_runs import (HAVE_STRACE, NOBODY, Traced, as_nobody, call_on, command, needs_strace, opened_for_writing,
                        reachable_by_others, read_quietly, read_trace, run, run_env, strace_command)

DRY = b"Dry run: no archive is changed\n"
USAGE = (b"Usage: WELPO [zipfilemask] [commentfile] to ad comment to file(s)\n"
         b"       WELPO [zipfilemask] /r to remove comment from file(s)\n")
NO_CMNT = (b"                No comment file found in environment!\n\n"
           b"You should either set the environment with SET CMNT=[commentfile]\n"
           b"or type WELPO /? to see more info.\n\n")
MEMBERS = {"m.txt": b"member " * 100}


def stat_all(p):
    st = os.stat(p)
    # Under Wine the read moves the access time and it is set back, which
    # sets the status-change time; Windows itself keeps it by the handle.
    return (st.st_size, st.st_atime_ns, st.st_mtime_ns) + (() if WINDOWS else (st.st_ctime_ns,))


class DryRun(WelpoCase):
    def state(self, *names):
        """Each file's bytes and times, read without moving them."""
        return {n: (stat_all(self.path(n)), read_quietly(self.path(n))) for n in names}

    @unittest.skipIf(WINDOWS, "POSIX only: flock, file modes, strace")
    def test_foreseen_skips_and_nothing_touched(self):
        exe = None
        preexec_fn = None
        if os.geteuid() == 0:
            # Root writes through any mode bit: the read-only case needs
            # another user, running a copy of welpo it can reach.
            reason = reachable_by_others(self.dir)
            if reason:
                self.skipTest(reason)
            os.chmod(self.dir, 0o777)
            exe = shutil.copy(WELPO, self.path("welpo"))
            os.chmod(exe, 0o755)
            preexec_fn = as_nobody
        self.write("note.txt", b"new\n")
        self.pyzip("a_update.zip", MEMBERS, comment=b"old comment")
        self.write("b_text.zip", b"no archive here " * 100)
        self.pyzip("c_readonly.zip", MEMBERS)
        self.pyzip("d_locked.zip", MEMBERS)
        self.pyzip("e_same.zip", MEMBERS, comment=b"\rnew\n")
        names = ["a_update.zip", "b_text.zip", "c_readonly.zip", "d_locked.zip", "e_same.zip"]
        for n in names:
            p = self.path(n)
            if preexec_fn:
                os.chown(p, NOBODY, NOBODY)
            os.chmod(p, 0o444 if n == "c_readonly.zip" else 0o644)
            self.set_times(p)
        holder = open(self.path("d_locked.zip"), "rb")
        self.addCleanup(holder.close)
        fcntl.flock(holder, fcntl.LOCK_EX)  # longer than welpo waits
        before = self.state(*names)
        time.sleep(0.05)  # a status-change time set now would differ
        want = (b"Comment file: NOTE.TXT \n"
                b"\nAdding comment to A_UPDATE.ZIP\r"
                b"\nAdding comment to B_TEXT.ZIP\rSkiped B_TEXT.ZIP, is this a ZIP file ?\r"
                b"\nAdding comment to C_READONLY.ZIP\r"
                b"Skiped C_READONLY.ZIP, cannot open it for writing: Permission denied\r"
                b"\nAdding comment to D_LOCKED.ZIP\rSkiped D_LOCKED.ZIP, another program has it locked\r"
                b"\nAdding comment to E_SAME.ZIP\r\nReady\n")

        trace = self.path("trace")
        cmd = command("-n", "*.zip", "note.txt", exe=exe)
        if HAVE_STRACE:
            cmd = strace_command(cmd, trace, "-e", "trace=open,openat")
        dry = run(cmd, self.dir, preexec_fn=preexec_fn)
        self.assertEqual((dry.stdout, dry.stderr), (BANNER + DRY + want, b""))
        if HAVE_STRACE:
            self.assertEqual(opened_for_writing(read_trace(trace)), [])
        self.assertEqual(self.state(*names), before)

        real = run(command("*.zip", "note.txt", exe=exe), self.dir, preexec_fn=preexec_fn)
        self.assertEqual((real.stdout, real.stderr), (BANNER + want, b""))
        self.assert_reads(self.path("a_update.zip"), MEMBERS, b"\rnew\n")
        self.assertEqual(read_quietly(self.path("e_same.zip")), before["e_same.zip"][1])
        self.assertEqual((dry.returncode, real.returncode), (1, 1))

    @unittest.skipIf(WINDOWS, "POSIX only: file attributes")
    def test_append_only_and_immutable_files_are_foreseen(self):
        """Root may write through any mode bit, not through these flags: the
        real run's open for writing fails, and the dry run must say so."""
        if os.geteuid() != 0 or not shutil.which("chattr"):
            self.skipTest("needs root and chattr")
        self.write("note.txt", b"new\n")
        for name, flag in (("a_append.zip", "+a"), ("b_plain.zip", None), ("c_immutable.zip", "+i")):
            p = self.pyzip(name, MEMBERS, comment=b"old")
            if flag:
                made = subprocess.run(["chattr", flag, p], capture_output=True)
                if made.returncode != 0:
                    self.skipTest(f"the file system here takes no chattr {flag}: {made.stderr!r}")
                self.addCleanup(subprocess.run, ["chattr", "-" + flag[1:], p], capture_output=True)
        want = (b"Comment file: NOTE.TXT \n"
                b"\nAdding comment to A_APPEND.ZIP\r"
                b"Skiped A_APPEND.ZIP, cannot open it for writing: Operation not permitted\r"
                b"\nAdding comment to B_PLAIN.ZIP\r"
                b"\nAdding comment to C_IMMUTABLE.ZIP\r"
                b"Skiped C_IMMUTABLE.ZIP, cannot open it for writing: Operation not permitted\r"
                b"\nReady\n")
        before = self.state("a_append.zip", "b_plain.zip", "c_immutable.zip")
        dry = run(command("-n", "*.zip", "note.txt"), self.dir)
        self.assertEqual(self.state("a_append.zip", "b_plain.zip", "c_immutable.zip"), before)
        real = run(command("*.zip", "note.txt"), self.dir)
        self.assertEqual((real.stdout, real.stderr, real.returncode), (BANNER + want, b"", 1))
        self.assertEqual((dry.stdout, dry.stderr, dry.returncode), (BANNER + DRY + want, b"", 1))
        self.assertEqual(read_quietly(self.path("a_append.zip")), before["a_append.zip"][1])
        self.assert_reads(self.path("b_plain.zip"), MEMBERS, b"\rnew\n")

    @needs_strace
    def test_a_directory_renamed_during_the_walk_is_foreseen_as_the_real_run_meets_it(self):
        """The run opens each archive in the directory it holds for the
        walk, not by its path again: so must the dry run."""
        self.write("note.txt", b"new\n")
        results = {}
        for mode in ("dry", "real"):
            d = self.path(mode)
            os.mkdir(d)
            for n in ("a.zip", "b.zip"):
                self.pyzip(os.path.join(mode, n), MEMBERS, comment=b"old")
            args = (["-n"] if mode == "dry" else []) + [mode + "/", "note.txt"]
            # Held as it reads the first archive's tail, while the directory
            # is renamed.
            delay = 3
            first = os.path.join(d, "a.zip")
            proc = Traced(self, command(*args), self.dir, "-P", first, "-e", "trace=pread64",
                          "-e", f"inject=pread64:delay_enter={delay * 10**6}:when=1")
            held = proc.wait_for(call_on("pread64", first))
            os.rename(d, d + "-renamed")
            self.assertLess(time.monotonic() - held, delay, "the delay ran out before the rename")
            results[mode] = proc.finish()
        want = (b"Comment file: NOTE.TXT \n\nAdding comment to %s/A.ZIP\r"
                b"\nAdding comment to %s/B.ZIP\r\nReady\n")
        self.assertEqual(results["real"], (0, BANNER + want % (b"REAL", b"REAL"), b""))
        self.assertEqual(results["dry"], (0, BANNER + DRY + want % (b"DRY", b"DRY"), b""))
        for n in ("a.zip", "b.zip"):
            self.assert_reads(self.path("real-renamed", n), MEMBERS, b"\rnew\n")
            self.assert_reads(self.path("dry-renamed", n), MEMBERS, b"old")

    def test_switch_positions_usage_and_cmnt(self):
        self.write("note.txt", b"new\n")
        self.write("-n", b"dash\n")  # a comment file whose name is the switch
        dry_add = BANNER + DRY + b"Comment file: NOTE.TXT \n\nAdding comment to A.ZIP\r\nReady\n"
        real_dash = BANNER + b"Comment file: -N \n\nAdding comment to A.ZIP\r\nReady\n"
        nothing, a_changed, n_changed = (), ("a.zip",), ("-n.zip",)
        cases = [
            # what, arguments, CMNT, stdout, status, archives changed
            ("first", ["-n", "a", "note.txt"], None, dry_add, 0, nothing),
            ("between", ["a", "-n", "note.txt"], None, dry_add, 0, nothing),
            ("last", ["a", "note.txt", "-n"], None, dry_add, 0, nothing),
            ("long form", ["a", "--dry-run", "note.txt"], None, dry_add, 0, nothing),
            ("twice", ["-n", "a", "--dry-run", "note.txt"], None, dry_add, 0, nothing),
            ("before --", ["-n", "--", "a", "note.txt"], None, dry_add, 0, nothing),
            ("after -- as the mask", ["--", "-n", "note.txt"], None,
             BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to -N.ZIP\r\nReady\n", 0, n_changed),
            ("after -- as the comment file", ["a", "--", "-n"], None, real_dash, 0, a_changed),
            ("before and after --", ["-n", "a", "--", "-n"], None,
             BANNER + DRY + real_dash[len(BANNER):], 0, nothing),
            ("-- after --", ["--", "a", "--"], None, BANNER + b"Error: Comment file -- not found.\n", 2, nothing),
            ("remove", ["a", "/r", "-n"], None,
             BANNER + DRY + b"Remove comment mode\n\nRemoving comment from A.ZIP\r\nReady\n", 0, nothing),
            ("usage", ["-n", "/?"], None, BANNER + DRY + USAGE, 0, nothing),
            ("usage, then -n", ["/?", "-n"], None, BANNER + DRY + USAGE, 0, nothing),
            ("version", ["-n", "--version"], None, BANNER, 0, nothing),
            ("CMNT", ["-n", "a"], "note.txt", dry_add, 0, nothing),
            ("no CMNT", ["-n"], None, BANNER + DRY + NO_CMNT, 2, nothing),
        ]
        for what, args, cmnt, want, want_status, changed in cases:
            with self.subTest(what):
                for n in ("a.zip", "-n.zip"):
                    self.pyzip(n, MEMBERS, comment=b"old")
                    self.set_times(self.path(n))
                before = self.state("a.zip", "-n.zip")
                time.sleep(0.02)  # a status-change time set now would differ
                proc = run(command(*args), self.dir, env=run_env(**({"CMNT": cmnt} if cmnt else {})))
                self.assertEqual((proc.stdout, proc.stderr), (want, b""))
                after = self.state("a.zip", "-n.zip")
                self.assertEqual([n for n in before if after[n] != before[n]], list(changed))
                self.assertEqual(proc.returncode, want_status)


if __name__ == "__main__":
    unittest.main()
