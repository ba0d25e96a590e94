"""What an update promises once it is reported: its data reached the disk
before the times were set, the times read back are the ones the file system
kept, and a program that wrote meanwhile or a file cut meanwhile is told,
not papered over. Names are shown so that they cannot drive the terminal.

Interleavings are forced with strace and acted on while welpo is held inside
the delayed call; power cuts and coarse file times are real file systems on
loop devices, where the machine allows them."""

import os
import shutil
import subprocess
import time
import unittest
import zipfile

from welpo_e2e import BANNER, TIMES, WINDOWS, WelpoCase, read_bytes
from welpo_runs import (ADDED, FIELD, NOTE, Traced, call_on, calls_on, command, needs_strace,
                        opened_for_writing, read_trace, run, stat_all, strace_command, updated)

MEMBERS = {"readme.txt": b"hello world\n" * 50, "data.bin": bytes(range(256)) * 40}


class Durability(WelpoCase):
    def setUp(self):
        super().setUp()
        self.write("note.txt", NOTE)

    def run_welpo(self, *args, **kw):
        proc = run(command(*args), self.dir, **kw)
        self.assertEqual(proc.stderr, b"")
        return proc.returncode, proc.stdout

    def finish(self, traced, timeout=60):
        status, out, err = traced.finish(timeout)
        self.assertEqual(err, b"")
        return status, out

    # Flush, then times ------------------------------------------------------

    @needs_strace
    def test_data_is_flushed_after_the_write_and_before_the_times(self):
        long_old = b"a long old comment " * 20
        shrink = self.pyzip("a_shrink.zip", MEMBERS, comment=long_old)
        grow = self.pyzip("b_grow.zip", MEMBERS)
        text = self.write("c_text.zip", b"no archive here " * 100)
        same = self.pyzip("d_same.zip", MEMBERS, comment=b"\rnew\n")
        paths = (shrink, grow, text, same)
        data = {p: read_bytes(p) for p in paths}
        for p in paths:
            self.set_times(p)
        before = {p: stat_all(p) for p in (text, same)}
        time.sleep(0.05)  # a status-change time set now would differ
        trace = self.path("trace")
        proc = run(strace_command(command("*", "note.txt"), trace, "-e",
                                  "trace=openat,pwrite64,ftruncate,fdatasync,utimensat"), self.dir)
        calls = read_trace(trace)
        steps = {"pwrite64", "ftruncate", "fdatasync", "utimensat"}

        def order(p):
            seen = [c.name for c in calls_on(calls, p) if c.name in steps]
            return [n for i, n in enumerate(seen) if i == 0 or seen[i - 1] != n]

        self.assertEqual(order(shrink), ["pwrite64", "ftruncate", "fdatasync", "utimensat"])
        self.assertEqual(order(grow), ["pwrite64", "fdatasync", "utimensat"])
        for p in (shrink, grow):
            ok = [c for c in calls_on(calls, p) if c.name in ("fdatasync", "utimensat")]
            self.assertTrue(all(c.result.startswith("0") for c in ok), ok)
            # The times are set on the open descriptor, not through the path.
            self.assertTrue(all(", NULL, " in c.args for c in ok if c.name == "utimensat"), ok)
            self.assert_times_kept(p)
        for p in (text, same):
            self.assertEqual(order(p), [], p)
            self.assertEqual(opened_for_writing(calls, p), [], p)
            self.assertEqual(stat_all(p), before[p], p)
            self.assertEqual(read_bytes(p), data[p], p)
        self.assert_reads(shrink, MEMBERS, b"\rnew\n")
        self.assertEqual(read_bytes(grow), updated(data[grow]))
        self.assertEqual(proc.stdout, ADDED + b"\nAdding comment to A_SHRINK.ZIP\r"
                         b"\nAdding comment to B_GROW.ZIP\r"
                         b"\nAdding comment to C_TEXT.ZIP\rSkiped C_TEXT.ZIP, is this a ZIP file ?\r"
                         b"\nAdding comment to D_SAME.ZIP\r\nReady\n")
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))

    # Other programs in the window -----------------------------------------

    @needs_strace
    def test_an_append_right_after_the_write_is_left_as_the_appender_made_it(self):
        p = self.pyzip("a.zip", MEMBERS, comment=b"a long old comment " * 30)
        self.set_times(p)
        old = read_bytes(p)
        position = len(old) - len(b"a long old comment " * 30) - 2
        # Held right after its write of the new field, before it looks at the
        # length again: strace reports the write done, then holds it.
        delay = 3
        proc = Traced(self, command("a", "note.txt"), self.dir, "-P", p, "-e", "trace=pwrite64",
                      "-e", f"inject=pwrite64:delay_exit={delay * 10**6}:when=1")
        held = proc.wait_for(call_on("pwrite64", p) + r".*\(DELAYED\)$")
        self.assertEqual(read_bytes(p)[position:position + len(FIELD)], FIELD)
        with zipfile.ZipFile(p, "a") as z:  # appends in place and takes no lock
            z.writestr("added.txt", b"appended while welpo ran")
        appended = read_bytes(p)
        appender_mtime = os.stat(p).st_mtime_ns
        self.assertLess(time.monotonic() - held, delay, "the delay ran out before the append")
        status, out = self.finish(proc)
        self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r"
                         b"Error: A.ZIP was changed by another program during the update\r\nReady\n")
        # Nothing of welpo's came after the append: not its cut, not the old
        # times, which would hide the appender's change from backups.
        self.assertEqual(read_bytes(p), appended)
        self.assertEqual(os.stat(p).st_mtime_ns, appender_mtime)
        self.assertNotEqual(appender_mtime, TIMES[1])
        # The appender read the end record welpo had just written, so it kept
        # the new comment and wrote a whole archive around it.
        self.assert_reads(p, {**MEMBERS, "added.txt": b"appended while welpo ran"}, b"\rnew\n")
        self.assertEqual(status, 3)

    @needs_strace
    def test_a_file_cut_before_its_tail_is_read_is_skipped(self):
        p = self.pyzip("a.zip", MEMBERS, comment=b"old")
        delay = 3
        proc = Traced(self, command("a", "note.txt"), self.dir, "-P", p, "-e", "trace=pread64",
                      "-e", f"inject=pread64:delay_enter={delay * 10**6}:when=1")
        # Held on entry to the tail read: the length it asks for is already
        # the one fstat gave.
        held = proc.wait_for(call_on("pread64", p))
        os.truncate(p, os.stat(p).st_size // 2)
        cut = read_bytes(p)
        self.assertLess(time.monotonic() - held, delay, "the delay ran out before the cut")
        status, out = self.finish(proc)
        self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r"
                         b"Skiped A.ZIP, it changed while it was read\r\nReady\n")
        self.assertEqual(read_bytes(p), cut)
        self.assertEqual(status, 1)

    @needs_strace
    def test_times_set_by_another_program_after_the_restore_are_its_change(self):
        """A time read back later than the one set was set meanwhile: the
        file system kept what it was given, another program changed it."""
        p = self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.set_times(p)
        old = read_bytes(p)
        delay = 3
        # Held right after the times are set, before they are read back.
        proc = Traced(self, command("a", "note.txt"), self.dir, "-P", p, "-e", "trace=utimensat",
                      "-e", f"inject=utimensat:delay_exit={delay * 10**6}:when=1")
        held = proc.wait_for(call_on("utimensat", p) + r".*\(DELAYED\)$")
        # The modification time alone, now: later than the one set, and the
        # one time that tells a backup the file changed.
        os.utime(p, ns=(os.stat(p).st_atime_ns, time.time_ns()))
        other = os.stat(p)
        self.assertLess(time.monotonic() - held, delay, "the delay ran out before the other program")
        status, out = self.finish(proc)
        self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r"
                         b"Error: A.ZIP was changed by another program during the update\r\nReady\n")
        self.assertEqual(read_bytes(p), updated(old, b"old"))
        # Its times stay: welpo sets none over them.
        self.assertEqual(os.stat(p).st_mtime_ns, other.st_mtime_ns)
        self.assertEqual(status, 3)

    @needs_strace
    def test_a_reader_between_the_restore_and_the_read_back_is_no_change(self):
        """A program that reads the archive right after its times are set
        back moves its access time (relatime moves an access time older than
        the modification time): a read changes no byte, and it is no error."""
        p = self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.set_times(p)
        old = read_bytes(p)
        delay = 3
        proc = Traced(self, command("a", "note.txt"), self.dir, "-P", p, "-e", "trace=utimensat",
                      "-e", f"inject=utimensat:delay_exit={delay * 10**6}:when=1")
        held = proc.wait_for(call_on("utimensat", p) + r".*\(DELAYED\)$")
        before = os.stat(p).st_atime_ns
        with open(p, "rb") as f:
            f.read()
        read_at = os.stat(p).st_atime_ns
        self.assertLess(time.monotonic() - held, delay, "the delay ran out before the reader")
        status, out = self.finish(proc)
        if read_at == before:
            self.skipTest("this file system moved no access time for the read")
        self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r\nReady\n")
        self.assertEqual(read_bytes(p), updated(old, b"old"))
        self.assertEqual(os.stat(p).st_mtime_ns, TIMES[1])
        self.assertEqual(status, 0)

    @needs_strace
    def test_times_answered_and_not_kept_are_the_file_systems_loss(self):
        """A file system that answers success to the times and keeps none:
        the time read back is the one the update's own write left, so no
        other program set it."""
        p = self.pyzip("a.zip", MEMBERS, comment=b"old")
        self.set_times(p)
        old = read_bytes(p)
        proc = Traced(self, command("a", "note.txt"), self.dir, "-e", "trace=utimensat",
                      "-e", "inject=utimensat:retval=0")
        status, out = self.finish(proc)
        self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r"
                         b"Error: A.ZIP was updated but lost its date and time: the file system did not "
                         b"keep them\r\nReady\n")
        self.assertEqual(read_bytes(p), updated(old, b"old"))
        self.assertEqual(status, 1)

    # Names that would drive the terminal ------------------------------------

    @unittest.skipIf(WINDOWS, "POSIX only: control bytes in file names")
    def test_control_bytes_in_names_are_shown_as_question_marks(self):
        name = b"a\x1b[31m\nb.zip"
        p = os.path.join(os.fsencode(self.dir), name)
        with open(p, "wb") as f, zipfile.ZipFile(f, "w") as z:
            z.writestr("m.txt", b"member")
        old = read_bytes(p)
        entries = set(os.listdir(self.dir))
        cases = [
            ("found", [b"a*", b"note.txt"], 0, ADDED + b"\nAdding comment to A?[31M?B.ZIP\r\nReady\n"),
            ("mask not found", [b"x\x1b[31m\ny", b"note.txt"], 2,
             BANNER + b"Error: ZIP file(s) X?[31M?Y.ZIP not found.\n"),
            ("comment file not found", [b"a*", b"n\x1b\rote.txt"], 2,
             BANNER + b"Error: Comment file N??OTE.TXT not found.\n"),
        ]
        for what, args, want_status, want in cases:
            with self.subTest(what):
                status, out = self.run_welpo(*args)
                self.assertEqual(out, want)
                self.assertEqual(status, want_status)
        # Updated by its real name; no file of the shown name appeared.
        self.assertEqual(read_bytes(p), updated(old))
        self.assertEqual(set(os.listdir(self.dir)), entries)


# Real file systems on loop devices --------------------------------------------

def missing_for_images(*tools):
    """Why this machine cannot make loop images with these tools, or None."""
    if WINDOWS:
        return "POSIX only: loop devices"
    if os.geteuid() != 0:
        return "needs root for loop devices and mounts"
    for tool in ("losetup", "mount", "umount", *tools):
        if not shutil.which(tool):
            return f"needs {tool}"
    return None


def kernel_has(fs):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == fs for line in f if line.strip())


class OnRealFileSystems(WelpoCase):
    IMAGE_MB = {"xfs": 320, "ext4": 64, "btrfs": 256, "ext4-seconds": 64, "vfat": 64}
    MKFS = {"xfs": ["mkfs.xfs", "-q", "-f"], "ext4": ["mkfs.ext4", "-q", "-F"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
            # 128-byte inodes have no room for fractions of a second.
            "ext4-seconds": ["mkfs.ext4", "-q", "-F", "-I", "128"], "vfat": ["mkfs.vfat"]}

    def sh(self, *args):
        proc = subprocess.run(args, capture_output=True)
        self.assertEqual(proc.returncode, 0, (args, proc.stdout, proc.stderr))
        return proc.stdout.decode().strip()

    def mount_image(self, kind):
        """A fresh file system of `kind` on a loop device, mounted; returns
        the mount point. Unmounted and detached on every way out."""
        fs = kind.split("-")[0]
        if not kernel_has(fs):
            self.skipTest(f"this kernel has no {fs}")
        mkfs = self.MKFS[kind]
        if not shutil.which(mkfs[0]):
            self.skipTest(f"needs {mkfs[0]}")
        image = self.path(kind + ".img")
        with open(image, "wb") as f:
            f.truncate(self.IMAGE_MB[kind] << 20)
        self.sh(*mkfs, image)
        loop = self.sh("losetup", "-f", "--show", image)
        self.addCleanup(subprocess.run, ["losetup", "-d", loop], capture_output=True)
        mnt = self.path(kind + ".mnt")
        os.mkdir(mnt)
        options = ["-o", "tz=UTC"] if fs == "vfat" else []
        self.remount = lambda: (self.sh("umount", mnt), self.sh("mount", *options, loop, mnt))
        self.sh("mount", *options, loop, mnt)
        self.addCleanup(subprocess.run, ["umount", mnt], capture_output=True)
        return mnt

    def welpo_in(self, cwd, *args, cmd=None):
        proc = run(cmd or command(*args), cwd)
        self.assertEqual(proc.stderr, b"")
        return proc.returncode, proc.stdout

    @unittest.skipIf(missing_for_images("mkfs.ext4"), missing_for_images("mkfs.ext4"))
    def test_times_kept_coarser_count_as_kept(self):
        """Whole seconds (ext4 with small inodes) and two-second steps (FAT,
        whose access time is a date alone: so both times here lie just
        after midnight, the day's first step)."""
        day = 86_400 * 14_000 * 10**9
        cases = [
            ("ext4-seconds", (1_000_000_001_123_456_789, 1_200_000_001_987_654_321), 10**9),
            ("vfat", (day + 1_234_567_891, day + 1_234_567_891), 2 * 10**9),
        ]
        for kind, times, step in cases:
            with self.subTest(kind):
                if kind == "vfat" and missing_for_images("mkfs.vfat"):
                    self.skipTest(missing_for_images("mkfs.vfat"))
                mnt = self.mount_image(kind)
                with open(os.path.join(mnt, "note.txt"), "wb") as f:
                    f.write(NOTE)
                p = os.path.join(mnt, "a.zip")
                with zipfile.ZipFile(p, "w") as z:
                    z.writestr("m.txt", b"member " * 100)
                    z.comment = b"old comment"
                os.utime(p, ns=times)
                st = os.stat(p)
                # The file system rounded them: this is what welpo reads back.
                self.assertNotEqual((st.st_atime_ns, st.st_mtime_ns), times)
                self.assertEqual(st.st_mtime_ns % step, 0)
                os.utime(p, ns=times)
                status, out = self.welpo_in(mnt, "a", "note.txt")
                self.assertEqual(out, ADDED + b"\nAdding comment to A.ZIP\r\nReady\n")
                st = os.stat(p)
                for saved, back in zip(times, (st.st_atime_ns, st.st_mtime_ns)):
                    self.assertTrue(0 <= saved - back < 2 * 10**9, (saved, back))
                self.assert_reads(p, {"m.txt": b"member " * 100}, b"\rnew\n")
                self.assertEqual(status, 0)

    @unittest.skipIf(missing_for_images("xfs_io", "strace"), missing_for_images("xfs_io", "strace"))
    def test_what_ready_reports_survives_a_power_cut(self):
        """The bytes and the restored times of every archive "Ready" reports:
        a file system may keep the times in memory long after the data."""
        count = 200
        for kind in ("xfs", "ext4", "btrfs"):
            with self.subTest(kind):
                mnt = self.mount_image(kind)
                d = os.path.join(mnt, "d")

                def fixture():
                    """Archives with and without old comments, longer and
                    shorter than the new one, all on the disk."""
                    shutil.rmtree(d, ignore_errors=True)
                    os.mkdir(d)
                    with open(os.path.join(mnt, "note.txt"), "wb") as f:
                        f.write(NOTE)
                    want = {}
                    for i in range(count):
                        n = os.path.join(d, f"a{i:03d}.zip")
                        old = b"old comment " * (i % 4) * 3
                        with zipfile.ZipFile(n, "w", compression=zipfile.ZIP_DEFLATED) as z:
                            z.writestr("m.txt", os.urandom(100 + 97 * i))
                            z.comment = old
                        want[n] = (read_bytes(n), updated(read_bytes(n), old))
                        os.utime(n, ns=TIMES)
                    os.sync()
                    return want

                def shut_down_and_remount():
                    # No log flush: what was not on the disk is lost, as at
                    # a power cut.
                    self.sh("xfs_io", "-x", "-c", "shutdown", mnt)
                    self.remount()

                # The same run with its flushes skipped must lose updates,
                # or this shutdown simulates no power cut.
                want = fixture()
                flushes = "fdatasync,fsync,syncfs,sync,sync_file_range"
                unflushed = strace_command(command("d/", "note.txt"), "/dev/null",
                                           "-e", f"trace={flushes}", "-e", f"inject={flushes}:retval=0")
                status, out = self.welpo_in(mnt, cmd=unflushed)
                self.assertTrue(out.endswith(b"\nReady\n"), out)
                shut_down_and_remount()
                lost = [n for n, (_, new) in want.items() if read_bytes(n) != new]
                if not lost:
                    self.skipTest(f"{kind}: the shutdown kept unflushed writes, so it is no power cut")

                want = fixture()
                status, out = self.welpo_in(mnt, "d/", "note.txt")
                self.assertEqual(out, b"".join(
                    [ADDED]
                    + [b"\nAdding comment to D/A%03d.ZIP\r" % i for i in range(count)] + [b"\nReady\n"]))
                self.assertEqual(status, 0)
                shut_down_and_remount()
                # The times before the bytes: reading may move the access time.
                stale = [n for n in want if (os.stat(n).st_atime_ns, os.stat(n).st_mtime_ns) != TIMES]
                wrong = [n for n, (_, new) in want.items() if read_bytes(n) != new]
                self.assertEqual({"wrong bytes": len(wrong), "stale times": len(stale)},
                                 {"wrong bytes": 0, "stale times": 0}, (wrong, stale))
                for n in want:
                    with zipfile.ZipFile(n) as z:
                        self.assertIsNone(z.testzip(), n)
                        self.assertEqual(z.comment, b"\rnew\n")
                t = subprocess.run(["unzip", "-tqq", "d/*.zip"], cwd=mnt, capture_output=True)
                self.assertEqual(t.returncode, 0, t.stdout + t.stderr)


if __name__ == "__main__":
    unittest.main()
