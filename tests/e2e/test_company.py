"""welpo alongside other programs on the same archives: another welpo run,
a ZIP tool that appends in place, a lock held elsewhere, signals, limits,
and files it must leave exactly as they were, status-change time included.

Interleavings are forced with strace: a delay after welpo's write of the new
field holds it inside an update while the test acts."""

import fcntl
import os
import resource
import shutil
import signal
import subprocess
import time
import unittest
import zipfile

from welpo_e2e import (BANNER, PREFIX, SANITIZER_OPTIONS, WELPO, WINDOWS, WelpoCase, env_without_cmnt, posix_only,
                       read_bytes)
from welpo_runs import Traced, default_signals

MEMBERS = {"readme.txt": b"hello world\n" * 50, "data.bin": bytes(range(256)) * 40}
HAVE_STRACE = shutil.which("strace") is not None
# Forcing interleavings with strace, flock(2) locks, signals, file-size
# limits and other users are POSIX matters (posix_only); on Windows the unit
# tests check the lock, the sharing modes and the console events.


def stat_all(p):
    st = os.stat(p)
    return (st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)


class InCompany(WelpoCase):
    def start(self, *args):
        # The same environment as the runs under strace.
        env = env_without_cmnt(ASAN_OPTIONS=SANITIZER_OPTIONS)
        return subprocess.Popen([*PREFIX, WELPO, *args], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def held_after_write(self, *args, delay=1.5, preexec_fn=None):
        """Starts welpo under strace, which holds it for `delay` seconds
        right after its first write of a new field; returns once it is held."""
        proc = Traced(self, [*PREFIX, WELPO, *args], self.dir, "-e", "trace=pwrite64",
                      "-e", f"inject=pwrite64:delay_exit={int(delay * 10**6)}:when=1", preexec_fn=preexec_fn)
        proc.wait_for(r"^\d+ +pwrite64\(.*\(DELAYED\)$")
        return proc

    def finish(self, proc, timeout=60):
        out, err = proc.communicate(timeout=timeout)
        return proc.returncode, out, err

    def comment_files(self):
        self.write("short.txt", b"short\n")
        self.write("long.txt", b"a longer comment line\n" * 40)
        return b"\rshort\n", b"\ra longer comment line\n" * 40

    # Other welpo runs ---------------------------------------------------

    def test_two_runs_at_once_leave_every_archive_whole(self):
        short, long_ = self.comment_files()
        os.mkdir(self.path("d"))
        template = read_bytes(self.pyzip("template.zip", MEMBERS, comment=b"old" * 100))
        names = [f"d/a{i:03d}.zip" for i in range(200)]
        for round_ in range(4):
            with self.subTest(round=round_):
                for n in names:
                    self.write(n, template)
                    self.set_times(self.path(n))
                first = self.start("d/", "short.txt")
                second = self.start("d/", "long.txt")
                for proc in (first, second):
                    status, out, err = self.finish(proc)
                    self.assertEqual((status, err), (0, b""))
                    self.assertNotIn(b"Skiped", out)
                    self.assertNotIn(b"Error", out)
                    self.assertTrue(out.endswith(b"\nReady\n"))
                for n in names:
                    p = self.path(n)
                    self.assert_times_kept(p)  # before the readers below move the access time
                    with zipfile.ZipFile(p) as z:
                        self.assertIsNone(z.testzip(), n)
                        self.assertIn(z.comment, (short, long_), n)
                        self.assertEqual({i.filename: z.read(i) for i in z.infolist()}, MEMBERS)
                    self.assertTrue(read_bytes(p).endswith(z.comment))
        t = subprocess.run(["unzip", "-tqq", "d/*.zip"], cwd=self.dir, capture_output=True)
        self.assertEqual(t.returncode, 0, t.stdout + t.stderr)

    @posix_only
    @unittest.skipUnless(HAVE_STRACE, "needs strace")
    def test_a_second_run_waits_and_reads_what_the_first_wrote(self):
        short, long_ = self.comment_files()
        p = self.pyzip("a.zip", MEMBERS, comment=b"old" * 100)
        self.set_times(p)
        first = self.held_after_write("a", "long.txt")
        second = self.start("a", "short.txt")  # while the first holds the lock
        status2, out2, err2 = self.finish(second)
        status1, out1, err1 = first.finish()
        for out, name in ((out1, b"LONG.TXT"), (out2, b"SHORT.TXT")):
            self.assertEqual(out, BANNER + b"Comment file: " + name + b" \n"
                             b"\nAdding comment to A.ZIP\r\nReady\n")
        self.assertEqual((status1, status2, err2), (0, 0, b""))
        # The second run waited for the first and replaced its comment.
        self.assert_times_kept(p)
        self.assert_reads(p, MEMBERS, short)

    @posix_only
    def test_a_lock_held_elsewhere_is_not_waited_for(self):
        self.write("note.txt", b"new\n")
        locked = self.pyzip("a.zip", MEMBERS)
        other = self.pyzip("b.zip", MEMBERS)
        for p in (locked, other):
            self.set_times(p)
        before = stat_all(locked)
        with open(locked, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            out = self.welpo("*", "note.txt", status=1)
        self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n"
                         b"\nAdding comment to A.ZIP\rSkiped A.ZIP, another program has it locked\r"
                         b"\nAdding comment to B.ZIP\r\nReady\n")
        self.assertEqual(stat_all(locked), before)
        self.assert_reads(other, MEMBERS, b"\rnew\n")

    # Programs that take no lock -----------------------------------------

    @posix_only
    @unittest.skipUnless(HAVE_STRACE, "needs strace")
    def test_an_append_before_the_cut_keeps_what_was_appended(self):
        self.write("note.txt", b"x\n")
        p = self.pyzip("a.zip", MEMBERS, comment=b"a long old comment " * 30)
        proc = self.held_after_write("a", "note.txt")
        with zipfile.ZipFile(p, "a") as z:  # appends in place and takes no lock
            z.writestr("added.txt", b"appended while welpo ran")
        status, out, err = proc.finish()
        self.assertEqual((status, err), (3, b""))
        self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n"
                         b"\nAdding comment to A.ZIP\rError: A.ZIP was changed by another program"
                         b" during the update\r\nReady\n")
        with zipfile.ZipFile(p) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read("added.txt"), b"appended while welpo ran")
        t = subprocess.run(["unzip", "-tqq", p], capture_output=True)
        self.assertEqual(t.returncode, 0, t.stdout + t.stderr)

    # Signals --------------------------------------------------------------

    @posix_only
    @unittest.skipUnless(HAVE_STRACE, "needs strace")
    def test_signals_wait_until_the_archive_is_consistent(self):
        """Between the write and the cut of a shrinking comment the archive
        ends in stale bytes: a signal there must wait for the cut. That
        holds for the signals that report a fault too, when another process
        sends them."""
        self.write("note.txt", b"x\n")
        for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGTERM, signal.SIGINT,
                    signal.SIGABRT, signal.SIGSYS, signal.SIGSEGV, signal.SIGBUS):
            with self.subTest(sig.name):
                p = self.pyzip("a.zip", MEMBERS, comment=b"a long old comment " * 30)
                self.set_times(p)
                def prepare(sig=sig):
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    default_signals(sig)()

                # Held right after the write of the new field, before the cut.
                proc = self.held_after_write("a", "note.txt", delay=1.0, preexec_fn=prepare)
                os.kill(proc.pid, sig)
                status, out, err = proc.finish()
                # It ended by the signal, once the archive was whole again.
                self.assertNotIn(b"Ready", out)
                self.assertEqual((status, err), (-sig, b""))
                self.assert_times_kept(p)
                self.assert_reads(p, MEMBERS, b"\rx\n")

    # Limits and refusals ----------------------------------------------------

    @posix_only
    def test_file_size_limit_undoes_the_update_and_the_walk_goes_on(self):
        self.write("note.txt", b"c" * 300)
        new = b"\r" + b"c" * 79 + b"\r" + b"c" * 79 + b"\r" + b"c" * 79 + b"\r" + b"c" * 63
        blob = {"blob": os.urandom(20000)}
        cases = [
            # Below the archive: no byte of its end can change.
            ("add", ["*", "note.txt"], b"", lambda size: size // 2),
            ("shrink", ["*", "note.txt"], b"o" * 1000, lambda size: size // 2),
            ("remove", ["*", "/r"], b"old comment", lambda size: size // 2),
            # Just past it: the new comment is written in part, then put back.
            ("grow past it", ["*", "note.txt"], b"", lambda size: size + 100),
        ]
        for what, args, old, limit_for in cases:
            with self.subTest(what):
                big = self.pyzip("a_big.zip", blob, comment=old)
                small = self.pyzip("b_small.zip", {"s": b"small"}, comment=b"old")
                for p in (big, small):
                    self.set_times(p)
                before = stat_all(big)
                limit = limit_for(before[0])

                def limit_file_size():
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

                out = self.welpo(*args, preexec_fn=limit_file_size, status=1)
                if what == "remove":
                    mode, verb, comment = b"Remove comment mode\n", b"Removing comment from ", b""
                else:
                    mode, verb, comment = b"Comment file: NOTE.TXT \n", b"Adding comment to ", new
                self.assertEqual(out, BANNER + mode + b"\n" + verb + b"A_BIG.ZIP\rSkiped A_BIG.ZIP, the "
                                 b"update failed and was undone: File too large\r\n" + verb +
                                 b"B_SMALL.ZIP\r\nReady\n")
                self.assertEqual(stat_all(big)[:3], before[:3])
                self.assert_reads(big, blob, old)
                self.assert_times_kept(small)
                self.assert_reads(small, {"s": b"small"}, comment)

    def test_skipped_files_keep_bytes_length_and_every_time(self):
        self.write("note.txt", b"new\n")
        good = [self.pyzip(n, MEMBERS) for n in ("a.zip", "c.zip")]
        zipped = read_bytes(good[0])
        strangers = {
            "b_text.zip": b"not an archive, but a long text " * 1000,
            "b_trailing.zip": zipped + b"junk",
            "b_nested.zip": read_bytes(self.pyzip("n.tmp", MEMBERS, comment=zipped)),
        }
        for n, data in strangers.items():
            self.set_times(self.write(n, data))
        before = {n: stat_all(self.path(n)) for n in strangers}
        time.sleep(0.05)  # a status-change time set now would differ
        out = self.welpo("*", "note.txt", status=1)
        for n in strangers:
            with self.subTest(n):
                self.assertIn(b"Skiped " + n.upper().encode() + b", is this a ZIP file ?\r", out)
                if WINDOWS:
                    # Wine reads without O_NOATIME, so the access time moves
                    # and is set back, which sets the status-change time;
                    # Windows keeps the access time by the handle itself.
                    self.assertEqual(stat_all(self.path(n))[:3], before[n][:3])
                else:
                    self.assertEqual(stat_all(self.path(n)), before[n])
                self.assertEqual(self.read(n), strangers[n])
        for p in good:
            self.assert_reads(p, MEMBERS, b"\rnew\n")

    @posix_only
    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_another_users_archive(self):
        """Not the owner: the times could not be set back, so it is not even
        read; the owner's read-only archive cannot be opened for writing."""
        # The other user must reach this directory, and run a copy of welpo
        # from it: the build folder may well be closed to others.
        parent = os.path.dirname(self.dir)
        while parent != os.path.dirname(parent):
            if not os.stat(parent).st_mode & 0o001:
                self.skipTest(f"{parent} is closed to other users")
            parent = os.path.dirname(parent)
        os.chmod(self.dir, 0o777)
        exe = shutil.copy(WELPO, self.path("welpo"))
        os.chmod(exe, 0o755)
        self.write("note.txt", b"new\n")
        others = self.pyzip("a_others.zip", MEMBERS)
        os.chmod(others, 0o666)
        read_only = self.pyzip("b_readonly.zip", MEMBERS)
        os.chown(read_only, 65534, 65534)
        os.chmod(read_only, 0o444)
        for p in (others, read_only):
            self.set_times(p)
        before = {p: stat_all(p) for p in (others, read_only)}

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        out = self.welpo("*", "note.txt", preexec_fn=as_nobody, exe=exe, status=1)
        self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n"
                         b"\nAdding comment to A_OTHERS.ZIP\r"
                         b"Skiped A_OTHERS.ZIP, cannot keep its date and time: Operation not permitted\r"
                         b"\nAdding comment to B_READONLY.ZIP\r"
                         b"Skiped B_READONLY.ZIP, cannot open it for writing: Permission denied\r"
                         b"\nReady\n")
        for p, st in before.items():
            self.assertEqual(stat_all(p), st, p)


if __name__ == "__main__":
    unittest.main()
