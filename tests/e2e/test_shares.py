"""Many archives at once and file systems that lock like network shares: the
run in parallel prints and leaves what the run one by one does, a lock that
needs a descriptor open for writing is taken on one, and a signal lets the
archives in flight finish."""

import ctypes
import fcntl
import io
import os
import re
import resource
import shutil
import signal
import subprocess
import unittest
import zipfile

from welpo_e2e import BANNER, TIMES, WINDOWS, WelpoCase, read_bytes
from welpo_runs import (ADDED, HAVE_STRACE, NOTE, Traced, calls_on, command, default_signals, needs_strace,
                        opened_for_writing, read_trace, run, run_env, start, stat_all, strace_command,
                        updated)

JOBS_ERROR = b"Error: WELPO_JOBS must be a number from 1 to 1024\n"


def archive_bytes(members, comment=b""):
    """An archive's bytes, the same on every call: fixed member dates."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6)), data)
        z.comment = comment
    return buffer.getvalue()


def jobs_env(jobs):
    env = run_env()
    env.pop("WELPO_JOBS", None)
    if jobs is not None:
        env["WELPO_JOBS"] = jobs
    return env


class Shares(WelpoCase):
    def setUp(self):
        super().setUp()
        self.write("note.txt", NOTE)

    # A lock only on a descriptor open for writing ---------------------------

    @needs_strace
    def test_a_lock_refused_on_the_read_descriptor_is_taken_for_writing(self):
        """The Linux NFS client refuses an exclusive flock on a descriptor
        open for reading with EBADF."""
        p = self.pyzip("a.zip", {"m.txt": b"member " * 100}, comment=b"old")
        old = read_bytes(p)
        self.set_times(p)
        trace = self.path("trace")
        proc = run(strace_command(command("a", "note.txt"), trace, "-e", "trace=openat,flock,pread64",
                                  "-e", "inject=flock:error=EBADF:when=1"), self.dir)
        self.assertEqual(proc.stdout, ADDED + b"\nAdding comment to A.ZIP\r\nReady\n")
        self.assertEqual(proc.stderr, b"")
        on_a = [c for c in calls_on(read_trace(trace), p)]
        # Read and located without the lock first; then opened for writing,
        # locked there, and the tail read again through it (to its end).
        self.assertEqual([c.name for c in on_a][:6],
                         ["openat", "flock", "pread64", "openat", "flock", "pread64"], on_a)
        self.assertTrue(all(c.name == "pread64" for c in on_a[6:]), on_a)
        self.assertIn("EBADF", on_a[1].result)
        self.assertIn("O_RDWR", on_a[3].args)
        writer = on_a[3].result.split("<")[0]
        self.assertTrue(on_a[4].args.startswith(writer + "<") and on_a[4].result == "0", on_a[4])
        self.assertTrue(all(c.args.startswith(writer + "<") for c in on_a[5:]), on_a)
        self.assert_times_kept(p)
        self.assertEqual(read_bytes(p), updated(old, b"old"))
        self.assertEqual(proc.returncode, 0)

    @needs_strace
    def test_every_lock_refused_skips_no_archive(self):
        names = ["a.zip", "b.zip", "c.zip"]
        old = {n: read_bytes(self.pyzip(n, {"m.txt": n.encode() * 100})) for n in names}
        # As the NFS client does: every lock on a descriptor open for reading
        # refused, the one on the descriptor open for writing granted. One
        # archive after another, each asks twice: the first of each pair is
        # refused.
        proc = run(strace_command(command("*.zip", "note.txt"), "/dev/null", "-e", "trace=flock",
                                  "-e", "inject=flock:error=EBADF:when=1+2"), self.dir,
                   env=jobs_env("1"))
        self.assertEqual(proc.stdout, ADDED + b"".join(b"\nAdding comment to %s\r" % n.upper().encode()
                                                       for n in names) + b"\nReady\n")
        for n in names:
            self.assertEqual(self.read(n), updated(old[n]), n)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    # Many at once, printed as one by one ----------------------------------

    def make_read_only(self, p):
        """Makes `p` impossible to open for writing; returns the reason
        welpo will give, or None where this machine cannot."""
        if os.geteuid() != 0:
            os.chmod(p, 0o444)
            return b"Permission denied"
        # Root writes through any mode bit; the immutable flag stops it.
        if shutil.which("chattr") and subprocess.run(["chattr", "+i", p], capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["chattr", "-i", p], capture_output=True)
            return b"Operation not permitted"
        return None

    @unittest.skipIf(WINDOWS, "POSIX only: flock, hard links, immutable files")
    def test_parallel_run_prints_and_leaves_what_the_run_one_by_one_does(self):
        count = 300
        fixture, expected = {}, []
        for i in range(count):
            name = f"a{i:03d}.zip"
            members = {"m.txt": b"member %d " % i * (i % 7 + 1)}
            kind = {3: "text", 5: "shrink", 7: "same"}.get(i % 10, "plain")
            if i in (40, 160):
                kind = "read_only"
            if i in (90, 230):
                kind = "locked"
            if i == 271:
                kind = "link"
            old_comment = {"shrink": b"a long old comment " * 10, "same": b"\rnew\n"}.get(kind, b"")
            data = (b"not an archive %d\n" % i * 50 if kind == "text" else
                    fixture[f"a{i - 1:03d}.zip"][1] if kind == "link" else archive_bytes(members, old_comment))
            fixture[name] = (kind, data, old_comment)

        def make(d):
            os.mkdir(d)
            with open(os.path.join(d, "note.txt"), "wb") as f:
                f.write(NOTE)
            reasons = {}
            for name, (kind, data, _) in fixture.items():
                p = os.path.join(d, name)
                if kind == "link":
                    os.link(os.path.join(d, f"a{int(name[1:4]) - 1:03d}.zip"), p)
                    continue
                with open(p, "wb") as f:
                    f.write(data)
                os.utime(p, ns=TIMES)
                if kind == "read_only":
                    reasons[name] = self.make_read_only(p)
                if kind == "locked":
                    # Held here, longer than welpo waits for a lock.
                    holder = open(p, "rb")
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    self.addCleanup(holder.close)
            return reasons

        dirs = {jobs: self.path(f"jobs{jobs}") for jobs in ("1", None)}
        reasons = [make(d) for d in dirs.values()][0]
        for name, (kind, data, _) in fixture.items():
            line = b"\nAdding comment to " + name.upper().encode() + b"\r"
            skip = {"text": b"is this a ZIP file ?", "locked": b"another program has it locked"}.get(kind)
            if kind == "read_only" and reasons[name]:
                skip = b"cannot open it for writing: " + reasons[name]
            if skip:
                line += b"Skiped " + name.upper().encode() + b", " + skip + b"\r"
            expected.append(line)
        want = ADDED + b"".join(expected) + b"\nReady\n"

        # Both at once: the two lock waits of each run overlap the other's.
        procs = {jobs: start(command("*.zip", "note.txt"), d, env=jobs_env(jobs)) for jobs, d in dirs.items()}
        results = {jobs: (*p.communicate(timeout=120), p.returncode) for jobs, p in procs.items()}
        for jobs, (out, err, status) in results.items():
            with self.subTest(jobs=jobs):
                self.assertEqual(err, b"")
                self.assertEqual(out, want)
        one, default = dirs["1"], dirs[None]
        for name, (kind, data, old_comment) in fixture.items():
            a, b = os.path.join(one, name), os.path.join(default, name)
            self.assertEqual((read_bytes(a), os.stat(a).st_mtime_ns), (read_bytes(b), os.stat(b).st_mtime_ns), name)
            if kind in ("plain", "shrink", "link") or (kind == "read_only" and reasons[name] is None):
                source = fixture[f"a{int(name[1:4]) - 1:03d}.zip"] if kind == "link" else fixture[name]
                self.assertEqual(read_bytes(b), updated(source[1], source[2]), name)
            else:
                self.assertEqual(read_bytes(b), data, name)
        self.assertEqual(os.stat(os.path.join(default, "a271.zip")).st_ino,
                         os.stat(os.path.join(default, "a270.zip")).st_ino)
        self.assertEqual({jobs: r[2] for jobs, r in results.items()}, {"1": 1, None: 1})

    @needs_strace
    def test_two_names_of_one_file_wait_for_each_other_however_long(self):
        """The second name must not take the first's update for another
        program's lock, however long that update takes."""
        a = self.pyzip("a.zip", {"m.txt": b"member " * 100}, comment=b"old")
        b = self.path("b.zip")
        os.link(a, b)
        old = read_bytes(a)
        trace = self.path("trace")
        # The first write held longer than a lock is waited for; the second
        # name makes none.
        proc = run(strace_command(command("*.zip", "note.txt"), trace, "-e", "trace=openat,pwrite64",
                                  "-e", "inject=pwrite64:delay_exit=4000000:when=1"),
                   self.dir, env=jobs_env("4"))
        self.assertEqual(proc.stdout, ADDED + b"\nAdding comment to A.ZIP\r\nAdding comment to B.ZIP\r\nReady\n")
        # The second saw the first's comment: nothing to change, so not even
        # opened for writing.
        calls = read_trace(trace)
        self.assertEqual(len(opened_for_writing(calls, a)), 1)
        self.assertEqual(opened_for_writing(calls, b), [])
        self.assertEqual(read_bytes(b), updated(old, b"old"))
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))

    def test_bad_job_counts_end_the_run_before_any_archive(self):
        p = self.pyzip("a.zip", {"m.txt": b"member"})
        old = read_bytes(p)
        self.set_times(p)
        before = stat_all(p)
        traced = HAVE_STRACE and not WINDOWS
        for jobs in ("0", "1025", "0x10", "+4", " 4", "4 ", "1e2", "-1", "\u0664"):
            with self.subTest(jobs=jobs):
                trace = self.path("trace")
                cmd = command("*", "note.txt")
                if traced:
                    cmd = strace_command(cmd, trace, "-e", "trace=%file,%desc")
                proc = run(cmd, self.dir, env=jobs_env(jobs))
                self.assertEqual((proc.stdout, proc.stderr), (BANNER + JOBS_ERROR, b""))
                if traced:
                    # Nothing searched, nothing read, nothing looked at.
                    looked_at = [c for c in read_trace(trace) if c.name != "execve" and any(
                        name in c.args + c.result for name in ("a.zip", "note.txt", "O_DIRECTORY"))]
                    self.assertEqual(looked_at, [])
                self.assertEqual(stat_all(p), before)
                self.assertEqual(proc.returncode, 2)
        for jobs in ("", "1", "007", "1024"):
            with self.subTest(jobs=jobs):
                proc = run(command("a", "/r"), self.dir, env=jobs_env(jobs))
                self.assertEqual(proc.stdout, BANNER + b"Remove comment mode\n"
                                 b"\nRemoving comment from A.ZIP\r\nReady\n")
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(read_bytes(p), old)

    # Signals ----------------------------------------------------------------

    @needs_strace
    def test_a_signal_lets_the_archives_in_flight_finish(self):
        """Whichever thread the signal lands on, the workers' archives in
        flight finish: SIGTERM, and the signals that report a fault when
        another process sends them."""
        count = 12
        old_comment = b"a long old comment " * 20
        for sig in (signal.SIGTERM, signal.SIGABRT, signal.SIGSYS, signal.SIGSEGV):
            with self.subTest(sig.name):
                originals = {}
                for i in range(count):
                    p = self.path(f"a{i:02d}.zip")
                    originals[p] = archive_bytes({"m.txt": b"member %d " % i * 30}, old_comment)
                    with open(p, "wb") as f:
                        f.write(originals[p])
                    self.set_times(p)
                before = {p: stat_all(p) for p in originals}

                def prepare(sig=sig):
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    default_signals(sig)()

                # Every write held a while: a shrinking comment leaves stale
                # bytes at the end until the cut that follows it.
                proc = Traced(self, command("a*", "note.txt"), self.dir, "-e", "trace=pwrite64",
                              "-e", "inject=pwrite64:delay_exit=700000", env=jobs_env("4"), preexec_fn=prepare)
                write = r"^\d+ +pwrite64\("
                proc.wait_for(write)
                try:  # up to four at once where the workers are there
                    proc.wait_for(write, count=4, timeout=0.5)
                except AssertionError:
                    pass
                os.kill(proc.pid, sig)
                status, out, err = proc.finish()
                self.assertNotIn(b"Ready", out)
                self.assertTrue(out.startswith(ADDED), out)
                lines = out[len(ADDED):].split(b"\r")
                self.assertEqual(lines.pop(), b"")
                # Progress lines alone (every update here succeeds), in the walk's order.
                printed = len(lines)
                self.assertEqual(lines, [b"\nAdding comment to A%02d.ZIP" % i for i in range(printed)])
                self.assertLess(printed, count)
                done = 0
                for i, p in enumerate(originals):
                    st = stat_all(p)  # before reading moves the access time
                    data = read_bytes(p)
                    if i < printed and data != originals[p]:
                        self.assertEqual(data, updated(originals[p], old_comment), p)
                        self.assertEqual(st[1:3], TIMES, p)
                        with zipfile.ZipFile(p) as z:
                            self.assertIsNone(z.testzip())
                        done += 1
                    else:
                        self.assertEqual((data, st), (originals[p], before[p]), p)
                self.assertGreaterEqual(done, 1)
                self.assertEqual((status, err), (-sig, b""))

    @needs_strace
    def test_a_signal_to_any_one_thread_ends_the_run_as_soon_as_its_archives_are_done(self):
        """SIGTERM sent with tgkill to the worker in the middle of a write, or
        to the main thread while it waits to print: no archive starts once
        it is noted, those in flight finish and print, no "Ready", and the
        run ends by the signal long before the last archive."""
        count = 60
        libc = ctypes.CDLL(None, use_errno=True)
        for jobs, most in (("4", 4), (None, 16)):
            for target in ("worker", "main"):
                with self.subTest(jobs=jobs, target=target):
                    originals = {}
                    for i in range(count):
                        p = self.path(f"t{i:02d}.zip")
                        originals[p] = archive_bytes({"m.txt": b"member %d " % i * 30})
                        with open(p, "wb") as f:
                            f.write(originals[p])
                    before = {p: stat_all(p) for p in originals}
                    proc = Traced(self, command("t*", "note.txt"), self.dir, "-e", "trace=pwrite64",
                                  "-e", "inject=pwrite64:delay_exit=300000", env=jobs_env(jobs),
                                  preexec_fn=default_signals(signal.SIGTERM))
                    proc.wait_for(r"^\d+ +pwrite64\(")
                    writer = int(re.search(r"^(\d+) +pwrite64\(", proc.text, re.M).group(1))
                    tid = writer if target == "worker" else proc.pid
                    self.assertNotEqual(writer, proc.pid)
                    self.assertEqual(libc.tgkill(proc.pid, tid, signal.SIGTERM), 0, ctypes.get_errno())
                    status, out, err = proc.finish()
                    self.assertEqual((status, err), (-signal.SIGTERM, b""))
                    self.assertNotIn(b"Ready", out)
                    self.assertTrue(out.startswith(ADDED), out)
                    lines = out[len(ADDED):].split(b"\r")
                    self.assertEqual(lines.pop(), b"")
                    printed = len(lines)
                    self.assertEqual(lines, [b"\nAdding comment to T%02d.ZIP" % i for i in range(printed)])
                    # Those in flight when it came, and at most as many again
                    # begun while the worker it came to still held it.
                    self.assertGreaterEqual(printed, 1)
                    self.assertLessEqual(printed, 2 * most)
                    for i, p in enumerate(originals):
                        st = stat_all(p)
                        data = read_bytes(p)
                        if i < printed:
                            self.assertEqual(data, updated(originals[p]), p)
                        else:
                            self.assertEqual((data, st), (originals[p], before[p]), p)
                    for p in originals:
                        os.remove(p)


if __name__ == "__main__":
    unittest.main()
