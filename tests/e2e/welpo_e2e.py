"""Shared helpers for the end-to-end tests: run the built welpo, make
archives with real ZIP tools, and check them with real readers."""

import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest
import zipfile

WELPO = os.environ.get("WELPO", "")
# What runs the binary where it cannot run by itself (Wine for welpo.exe).
PREFIX = shlex.split(os.environ.get("WELPO_PREFIX", ""))
WINDOWS = WELPO.lower().endswith(".exe")
BANNER = b"\nWelpo v2.00\n\n"
# atime, mtime in ns; Windows keeps file times in steps of 100 ns.
TIMES = ((1_000_000_000_123_456_700, 1_200_000_000_987_654_300) if WINDOWS else
         (1_000_000_000_123_456_789, 1_200_000_000_987_654_321))


# The longest one test may take, in seconds, whatever it waits on; a run
# under Wine, with every test of the machine at once, is the slow case.
TEST_TIMEOUT = float(os.environ.get("WELPO_TEST_TIMEOUT", "300"))


class TestTimedOut(AssertionError):
    pass


def _timed_out(signum, frame):
    raise TestTimedOut(f"the test took longer than {TEST_TIMEOUT:g} s")


# Marks what one system alone has; the other skips it, saying why.
posix_only = unittest.skipIf(WINDOWS, "POSIX only")
windows_only = unittest.skipUnless(WINDOWS, "Windows only")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# A sanitizer build's runtime: LeakSanitizer cannot run under a tracer, and
# a fault signal that another process sends must end welpo as the signal
# asks, not through the sanitizer's own report of a crash. Plain builds
# ignore it.
SANITIZER_OPTIONS = "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"
# Set by the build for a sanitizer build, whose checks need descriptors of
# their own.
SANITIZED = os.environ.get("WELPO_SANITIZED") == "1"


def env_without_cmnt(**extra):
    """The environment without CMNT and WELPO_JOBS, which change any run, and with `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in ("CMNT", "WELPO_JOBS")}
    env.update(extra)
    return env


class WelpoCase(unittest.TestCase):
    """A test with its own temporary directory as the current directory,
    failed once it takes longer than TEST_TIMEOUT: a hang ends that test, and
    the suite goes on."""

    def setUp(self):
        if not WELPO or not os.access(WELPO, os.X_OK):
            self.fail("WELPO must name the built welpo binary")
        previous = signal.signal(signal.SIGALRM, _timed_out)
        signal.setitimer(signal.ITIMER_REAL, TEST_TIMEOUT)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        self.addCleanup(signal.setitimer, signal.ITIMER_REAL, 0)
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.addCleanup(self._tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, data):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def welpo(self, *args, env=None, cwd=None, preexec_fn=None, timeout=60, exe=None, status=0):
        """Runs welpo (or a copy of it, `exe`); checks an empty stderr and
        the exit status; returns stdout."""
        proc = subprocess.run(
            [*PREFIX, exe or WELPO, *args], cwd=cwd or self.dir, env=env if env is not None else env_without_cmnt(),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, preexec_fn=preexec_fn)
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(proc.returncode, status, proc.stdout[-1000:])
        return proc.stdout

    # Archives -------------------------------------------------------------

    def pyzip(self, name, members, comment=b"", zip64=False):
        """An archive written by Python's zipfile; returns its path."""
        p = self.path(name)
        with zipfile.ZipFile(p, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for member, data in members.items():
                with z.open(member, "w", force_zip64=zip64) as f:
                    f.write(data)
            z.comment = comment
        return p

    def infozip(self, name, members, comment=None):
        """An archive written by Info-ZIP zip; returns its path."""
        src = self.path("_src_" + name)
        os.makedirs(src)
        for member, data in members.items():
            with open(os.path.join(src, member), "wb") as f:
                f.write(data)
        p = self.path(name)
        args = ["zip", "-q", "-X", p, *members]
        if comment is not None:
            args.insert(2, "-z")
        subprocess.run(args, cwd=src, check=True, input=comment, capture_output=True)
        shutil.rmtree(src)
        return p

    def set_times(self, p):
        os.utime(p, ns=TIMES)

    def assert_times_kept(self, p):
        st = os.stat(p)
        self.assertEqual((st.st_atime_ns, st.st_mtime_ns), TIMES, p)

    def assert_reads(self, p, members, comment):
        """Both real readers accept the archive, with these members and comment."""
        with zipfile.ZipFile(p) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({i.filename: z.read(i) for i in z.infolist()}, members)
            self.assertEqual(z.comment, comment)
        t = subprocess.run(["unzip", "-tq", p], capture_output=True)
        self.assertEqual(t.returncode, 0, t.stdout + t.stderr)
        z = subprocess.run(["unzip", "-zq", p], capture_output=True)
        if comment:
            # unzip -z shows the comment; it may turn CR and LF into its own line ends.
            self.assertEqual(z.stdout.replace(b"\r", b"").rstrip(b"\n"),
                             comment.replace(b"\r", b"").rstrip(b"\n"))
