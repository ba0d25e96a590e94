"""File systems that behave unlike a local disk: one that locks only what is
open for writing (the Linux NFS client), an overlay whose lower layer is a
read-only image, and a server that stamps the modification time when the
file is closed (SMB). On each, what welpo skips is left alone, not even
opened for writing, and what it updates keeps its times."""

import fcntl
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

from welpo_e2e import TIMES, WINDOWS, WelpoCase, read_bytes
from welpo_runs import (ADDED, HAVE_STRACE, NOTE, calls_on, command, needs_strace, opened_for_writing, read_trace, run,
                        run_env, start, stat_all, strace_command, updated)

MEMBERS = {"readme.txt": b"hello world\n" * 50, "data.bin": bytes(range(256)) * 40}


class LocksOnlyForWriting(WelpoCase):
    def setUp(self):
        super().setUp()
        self.write("note.txt", NOTE)

    @needs_strace
    def test_a_file_left_alone_is_never_opened_for_writing(self):
        """Every lock on a descriptor open for reading refused with EBADF, as
        the NFS client refuses it: a file that is not updated needs no lock
        for writing, so it is not opened for writing at all."""
        text = self.write("b_text.zip", b"no archive here " * 100)
        same = self.pyzip("c_same.zip", MEMBERS, comment=b"\rnew\n")
        cases = [
            ("not an archive", "b_text", text, 1,
             b"\nAdding comment to B_TEXT.ZIP\rSkiped B_TEXT.ZIP, is this a ZIP file ?\r"),
            ("nothing to change", "c_same", same, 0, b"\nAdding comment to C_SAME.ZIP\r"),
        ]
        for what, mask, p, want_status, line in cases:
            with self.subTest(what):
                self.set_times(p)
                data, before = read_bytes(p), stat_all(p)
                time.sleep(0.05)  # a status-change time set now would differ
                trace = self.path("trace")
                proc = run(strace_command(command(mask, "note.txt"), trace, "-e", "trace=openat,flock",
                                          "-e", "inject=flock:error=EBADF"), self.dir)
                calls = calls_on(read_trace(trace), p)
                self.assertTrue([c for c in calls if c.name == "flock" and "EBADF" in c.result], calls)
                self.assertEqual(opened_for_writing(calls), [])
                self.assertEqual((proc.stdout, proc.stderr), (ADDED + line + b"\nReady\n", b""))
                self.assertEqual((read_bytes(p), stat_all(p)), (data, before))
                self.assertEqual(proc.returncode, want_status)


def missing_for_lagfs():
    """Why this machine cannot build and mount the FUSE rig, or None."""
    if WINDOWS:
        return "POSIX only: FUSE"
    if not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse"
    for tool in ("cc", "pkg-config", "fusermount3"):
        if not shutil.which(tool):
            return f"needs {tool}"
    if subprocess.run(["pkg-config", "--exists", "fuse3"]).returncode != 0:
        return "needs libfuse3-dev"
    if not os.environ.get("WELPO_SOURCE"):
        return "needs WELPO_SOURCE, the source tree with bench/lagfs.c"
    return None


class OnLagfs(WelpoCase):
    """Archives on the project's FUSE rig, mounted with the options a test
    names."""

    @classmethod
    def setUpClass(cls):
        reason = missing_for_lagfs()
        if reason:
            raise unittest.SkipTest(reason)
        cls._build = tempfile.TemporaryDirectory()
        cls.lagfs = os.path.join(cls._build.name, "lagfs")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], check=True, capture_output=True,
                               text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-std=c11", os.path.join(os.environ["WELPO_SOURCE"], "bench", "lagfs.c"),
                        *flags, "-o", cls.lagfs], check=True, capture_output=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls._build.cleanup()

    def mount(self, backing, mnt, *options):
        os.makedirs(mnt)
        proc = subprocess.Popen([self.lagfs, *options, backing, mnt], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def unmount():
            subprocess.run(["fusermount3", "-u", "-q", mnt], capture_output=True)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                subprocess.run(["fusermount3", "-u", "-z", "-q", mnt], capture_output=True)
            proc.stderr.close()

        self.addCleanup(unmount)
        deadline = time.monotonic() + 20
        while not os.path.ismount(mnt):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.skipTest(f"lagfs did not mount: {proc.stderr.read()!r}")
            time.sleep(0.01)

    def archives(self, backing, comments):
        """Archives with these old comments in `backing`, their times set;
        their bytes by name."""
        os.makedirs(backing, exist_ok=True)
        with open(os.path.join(backing, "note.txt"), "wb") as f:
            f.write(NOTE)
        data = {}
        for name, comment in comments.items():
            p = os.path.join(backing, name)
            self.pyzip(os.path.relpath(p, self.dir), MEMBERS, comment=comment)
            data[name] = read_bytes(p)
            os.utime(p, ns=TIMES)
        return data


class ServerStampsAtClose(OnLagfs):
    """lagfs -w: a file written through an open file gets the time of its
    close as modification time, whatever was set on it meanwhile, as an SMB
    server stamps the write time when the client closes the file."""

    def mount(self, backing, mnt, *options):
        super().mount(backing, mnt, "-w", *options)

    def test_every_archive_keeps_its_times(self):
        backing, mnt = self.path("backing"), self.path("mnt")
        os.makedirs(backing)
        with open(os.path.join(backing, "note.txt"), "wb") as f:
            f.write(NOTE)
        old_comments = {"a_grow.zip": b"", "b_shrink.zip": b"a long old comment " * 10, "c_remove.zip": b"o"}
        data = {}
        for name, comment in old_comments.items():
            self.pyzip(os.path.join("backing", name), MEMBERS, comment=comment)
            p = os.path.join(backing, name)
            data[name] = read_bytes(p)
            os.utime(p, ns=TIMES)
        self.mount(backing, mnt)
        proc = run(command("*.zip", "note.txt"), mnt)
        self.assertEqual((proc.stdout, proc.stderr), (ADDED + b"".join(
            b"\nAdding comment to %s\r" % n.upper().encode() for n in old_comments) + b"\nReady\n", b""))
        self.assertEqual(proc.returncode, 0)
        for name, comment in old_comments.items():
            p = os.path.join(backing, name)
            self.assertEqual(os.stat(p).st_mtime_ns, TIMES[1], name)
            self.assertEqual(read_bytes(p), updated(data[name], comment), name)
            self.assert_reads(p, MEMBERS, b"\rnew\n")


class ServerStampsAtRelease(OnLagfs):
    """lagfs -W: the stamp of the write time comes with the release of the
    writer, which the kernel sends after close returned: it may land after
    the times were set. Every archive keeps its times, or says it lost
    them; none is blamed on another program."""

    def test_every_archive_keeps_its_times_or_says_so(self):
        backing, mnt = self.path("backing"), self.path("mnt")
        comments = {f"a{i:02}.zip": (b"a long old comment " * 10 if i % 2 else b"") for i in range(40)}
        data = self.archives(backing, comments)
        self.mount(backing, mnt, "-W", "-d", "1")
        proc = run(command("*.zip", "note.txt"), mnt, env=run_env(WELPO_JOBS="8"), timeout=120)
        lines = proc.stdout.split(b"\r")
        self.assertEqual(proc.stderr, b"")
        self.assertFalse([l for l in lines if b"another program" in l], proc.stdout)
        lost = {l.split()[1].decode().lower() for l in lines if b"lost its date and time" in l}
        self.assertEqual(proc.returncode, 1 if lost else 0, proc.stdout)
        for name, comment in comments.items():
            p = os.path.join(backing, name)
            self.assertEqual(read_bytes(p), updated(data[name], comment), name)
            if name not in lost:
                self.assertEqual(os.stat(p).st_mtime_ns, TIMES[1], name)


class DropsAShorterCut(OnLagfs):
    """lagfs -c: a cut that shortens the file is answered with success and
    not made, as a FUSE mount of object storage may: the first time for each
    open file (a second cut after the flush is kept), or every time."""

    def test_the_length_is_looked_at_and_cut_once_more(self):
        comments = {"a_grow.zip": b"", "b_shrink.zip": b"a long old comment " * 10}
        cases = [
            ("dropped once", "first", 0, b""),
            ("dropped every time", "all", 3,
             b"Error: B_SHRINK.ZIP may be damaged: the file system did not keep its new length\r"),
        ]
        for what, mode, status, line in cases:
            with self.subTest(what):
                backing, mnt = self.path(f"backing-{mode}"), self.path(f"mnt-{mode}")
                data = self.archives(backing, comments)
                self.mount(backing, mnt, "-c", mode)
                proc = run(command("*.zip", "note.txt"), mnt)
                self.assertEqual((proc.stdout, proc.stderr), (
                    ADDED + b"\nAdding comment to A_GROW.ZIP\r\nAdding comment to B_SHRINK.ZIP\r" + line
                    + b"\nReady\n", b""))
                self.assertEqual(proc.returncode, status)
                grow = os.path.join(backing, "a_grow.zip")
                self.assertEqual(read_bytes(grow), updated(data["a_grow.zip"]))
                shrink = os.path.join(backing, "b_shrink.zip")
                want = updated(data["b_shrink.zip"], comments["b_shrink.zip"])
                if status == 0:
                    self.assertEqual(read_bytes(shrink), want)
                    self.assertEqual(os.stat(shrink).st_mtime_ns, TIMES[1])
                    self.assert_reads(shrink, MEMBERS, b"\rnew\n")
                else:
                    # The new record, and after it the stale bytes it was told of.
                    self.assertEqual(read_bytes(shrink)[:len(want)], want)
                    self.assertEqual(len(read_bytes(shrink)), len(data["b_shrink.zip"]))


class TwoRunsOverAnNfsStyleLock(OnLagfs):
    """lagfs -l nfs: an exclusive lock on a descriptor open for reading is
    refused, so each run reads without it and locks through the file it
    writes. Two runs at once over the same archives wait for each other."""

    def test_neither_run_skips_an_archive(self):
        backing, mnt = self.path("backing"), self.path("mnt")
        comments = {f"a{i:03}.zip": (b"old comment " * (i % 3)) for i in range(150)}
        self.archives(backing, comments)
        with open(os.path.join(backing, "other.txt"), "wb") as f:
            f.write(b"other\n")
        self.mount(backing, mnt, "-l", "nfs")
        env = run_env(WELPO_JOBS="16")
        procs = [start(command("*.zip", note), mnt, env=env) for note in ("note.txt", "other.txt")]
        results = []
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            results.append((proc.returncode, err, [l for l in out.split(b"\r") if b"Skiped" in l or b"Error" in l]))
        self.assertEqual(results, [(0, b"", []), (0, b"", [])])
        for name in comments:
            p = os.path.join(backing, name)
            with zipfile.ZipFile(p) as z:
                self.assertIn(z.comment, (b"\rnew\n", b"\rother\n"), name)
                self.assertIsNone(z.testzip(), name)
            self.assertEqual(os.stat(p).st_mtime_ns, TIMES[1], name)


class TailReadWhileAnotherRunWrites(OnLagfs):
    """lagfs -x: a write waits before it is made, so that a read sent while
    it is under way is answered first. Another run holds the lock and grows
    the comment; welpo opens the archive meanwhile (a FUSE client drops its
    cache at an open) and reads the tail beside the lock it waits for. A
    read through the cache would leave the bytes from before that write
    there, and the read under the lock would take them for the file's."""

    def test_the_tail_read_under_the_lock_is_the_other_runs(self):
        backing, mnt = self.path("backing"), self.path("mnt")
        self.archives(backing, {"a.zip": b""})
        self.mount(backing, mnt, "-x", "1000")
        p = os.path.join(mnt, "a.zip")
        fd = os.open(p, os.O_RDWR)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        size = os.fstat(fd).st_size
        self.assertEqual(len(os.pread(fd, size, 0)), size)  # in the cache now
        theirs = b"\rtheirs\n"
        written = []

        def other_run():
            os.pwrite(fd, len(theirs).to_bytes(2, "little") + theirs, size - 2)
            written.append(time.monotonic())
            os.utime(fd, ns=TIMES)
            fcntl.flock(fd, fcntl.LOCK_UN)

        writer = threading.Thread(target=other_run)
        writer.start()
        time.sleep(0.2)
        started = time.monotonic()
        result = run(command("a.zip", "note.txt"), mnt, env=run_env(WELPO_JOBS="1"))
        writer.join()
        # welpo came while that write was under way, as planned.
        self.assertLess(started, written[0])
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout)
        self.assertNotIn(b"Skiped", result.stdout)
        data = read_bytes(os.path.join(backing, "a.zip"))
        with zipfile.ZipFile(os.path.join(backing, "a.zip")) as z:
            self.assertEqual(z.comment, b"\rnew\n")
            self.assertIsNone(z.testzip())
        self.assertEqual(len(data), size + 5)
        self.assertEqual(os.stat(os.path.join(backing, "a.zip")).st_mtime_ns, TIMES[1])


def fill_listing(folder):
    """Archives among entries that only a look tells apart from them: a
    link to an archive elsewhere, a dangling link, a link to a directory,
    and directories whose names match (more than the listing waits for at
    once), beside names that cannot match."""
    os.makedirs(os.path.join(folder, "store"))
    for i in range(4500):
        os.mkdir(os.path.join(folder, f"d{i:04d}.zip"))
    for name in ("a_first.zip", "d2250x.zip", "z_last.zip", "store/s.zip"):
        with zipfile.ZipFile(os.path.join(folder, name), "w") as z:
            for member, data in MEMBERS.items():
                z.writestr(zipfile.ZipInfo(member, (2020, 1, 2, 3, 4, 6)), data)
    with open(os.path.join(folder, "note.txt"), "wb") as f:
        f.write(NOTE)
    for link, target in (("l_link.zip", "store/s.zip"), ("x_dangling.zip", "missing.zip"),
                         ("y_dirlink.zip", "d0001.zip"), ("n_note.txt", "note.txt")):
        os.symlink(target, os.path.join(folder, link))


def folder_bytes(folder):
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(root, name)
            if not os.path.islink(p):
                out[os.path.relpath(p, folder)] = read_bytes(p)
    return out


class ListingWithoutTypes(OnLagfs):
    """lagfs -u: the listing gives no entry a type, so each matching name
    is looked at; 1 ms a request, so the looks go out side by side. The run
    must print and change exactly what it does where the listing has types."""

    def test_the_run_is_the_one_on_a_typed_listing(self):
        typed = self.path("typed")
        fill_listing(typed)
        want = run(command("*.zip", "note.txt"), typed)
        self.assertEqual(want.returncode, 0, want.stdout)
        self.assertEqual(want.stdout.count(b"Adding comment to"), 4, want.stdout)
        # The system refuses every thread from the third on, as a process
        # or memory limit does: two and the calling thread make the looks.
        refused = ["-e", "trace=clone3", "-e", "inject=clone3:error=EAGAIN:when=3+"]
        cases = [(("-u", "-d", "1"), None), (("-d", "1"), None)]
        if HAVE_STRACE:
            cases.append((("-u", "-d", "1"), refused))
        for i, (flags, strace) in enumerate(cases):
            with self.subTest(flags=flags, strace=strace):
                backing, mnt = self.path(f"backing{i}"), self.path(f"mnt{i}")
                fill_listing(backing)
                self.mount(backing, mnt, *flags)
                cmd = command("*.zip", "note.txt")
                got = run(strace_command(cmd, "/dev/null", *strace) if strace else cmd, mnt)
                self.assertEqual((got.stdout, got.stderr, got.returncode), (want.stdout, want.stderr, 0))
                self.assertEqual(folder_bytes(backing), folder_bytes(typed))


class LinksLookedAt(WelpoCase):
    """On a local disk the listing types every entry but a link, which
    costs a look at what it leads to; a network file system answers each
    look a round trip later."""

    @needs_strace
    def test_only_a_link_whose_name_can_match_is_looked_at(self):
        fill_listing(self.dir)
        for i in range(20):
            os.symlink("note.txt", self.path(f"n{i:02d}.txt"))
        trace = self.path("trace")
        proc = run(strace_command(command("*.zip", "note.txt"), trace, "-e", "trace=statx,newfstatat"), self.dir)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        looked = [c.args for c in read_trace(trace)]
        for link in ("l_link.zip", "x_dangling.zip", "y_dirlink.zip"):
            self.assertTrue([a for a in looked if f'"{link}"' in a], link)
        self.assertEqual([a for a in looked if '.txt"' in a and "note.txt" not in a], [])


class OverlayLowerLayer(WelpoCase):
    """Archives in the lower layer of an overlay, as in a container image:
    opening one for writing copies it up into the upper layer, which moves
    its status-change time and nothing else."""

    def setUp(self):
        super().setUp()
        if WINDOWS:
            self.skipTest("POSIX only: overlayfs")
        if os.geteuid() != 0:
            self.skipTest("needs root to mount an overlay")
        with open("/proc/filesystems") as f:
            if not any(line.split()[-1] == "overlay" for line in f if line.strip()):
                self.skipTest("this kernel has no overlayfs")
        self.lower, self.upper, work, self.merged = (self.path(n) for n in ("lower", "upper", "work", "merged"))
        for d in (self.lower, self.upper, work, self.merged):
            os.makedirs(d)
        self.options = f"lowerdir={self.lower},upperdir={self.upper},workdir={work}"

    def mount(self):
        made = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", self.options, self.merged],
                              capture_output=True)
        if made.returncode != 0:
            self.skipTest(f"cannot mount an overlay here: {made.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", self.merged], capture_output=True)

    def test_updated_on_the_first_run_and_a_skipped_file_never_copied_up(self):
        with open(os.path.join(self.lower, "note.txt"), "wb") as f:
            f.write(NOTE)
        files = {"a_old.zip": b"old comment", "b_same.zip": b"\rnew\n", "c_text.zip": None}
        data = {}
        for name, comment in files.items():
            p = os.path.join(self.lower, name)
            if comment is None:
                with open(p, "wb") as f:
                    f.write(b"no archive here " * 100)
            else:
                self.pyzip(os.path.join("lower", name), MEMBERS, comment=comment)
            data[name] = read_bytes(p)
            os.utime(p, ns=TIMES)
        self.mount()
        proc = run(command("*.zip", "note.txt"), self.merged)
        self.assertEqual((proc.stdout, proc.stderr), (ADDED + b"\nAdding comment to A_OLD.ZIP\r"
                         b"\nAdding comment to B_SAME.ZIP\r"
                         b"\nAdding comment to C_TEXT.ZIP\rSkiped C_TEXT.ZIP, is this a ZIP file ?\r"
                         b"\nReady\n", b""))
        self.assertEqual(proc.returncode, 1)
        a = os.path.join(self.merged, "a_old.zip")
        self.assert_times_kept(a)  # before a read moves the access time
        self.assertEqual(read_bytes(a), updated(data["a_old.zip"], b"old comment"))
        self.assert_reads(a, MEMBERS, b"\rnew\n")
        # Only the updated archive went up; the lower layer is as it was.
        self.assertEqual(sorted(os.listdir(self.upper)), ["a_old.zip"])
        for name in files:
            self.assertEqual(read_bytes(os.path.join(self.lower, name)), data[name], name)


if __name__ == "__main__":
    unittest.main()
