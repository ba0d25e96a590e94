"""Runs welpo and watches what it does: its exit status, its system calls
under strace, and the moment it sits inside one of them.

strace stops a tracee in a delayed call and says so in its trace, which a
test reads through a pipe as strace writes it: the test acts exactly while
welpo is held there, not after a guessed sleep, and not by polling what
/proc shows of the process (which a loaded machine makes late). Every
thread is followed (-f): the run may update several archives at once, each
on a worker thread."""

import os
import platform
import re
import select
import shutil
import signal
import subprocess
import time
import unittest
from dataclasses import dataclass

from welpo_e2e import BANNER, PREFIX, SANITIZER_OPTIONS, WELPO, WINDOWS, env_without_cmnt

HAVE_STRACE = shutil.which("strace") is not None

# The calls these tests name (pread64, pwrite64, ...) are those of 64-bit Linux.
needs_strace = unittest.skipUnless(HAVE_STRACE and not WINDOWS and platform.machine() in ("x86_64", "aarch64"),
                                   "POSIX only, needs strace on x86_64 or aarch64")


# The comment most of these tests stamp, and what it makes of an archive.
NOTE = b"new\n"
FIELD = b"\x05\x00\rnew\n"  # its length field and the comment
ADDED = BANNER + b"Comment file: NOTE.TXT \n"


def updated(data, old_comment=b""):
    """The bytes an update with NOTE leaves of an archive with this comment."""
    return data[: len(data) - len(old_comment) - 2] + FIELD


def stat_all(p):
    st = os.stat(p)
    return (st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)


def run_env(**extra):
    return env_without_cmnt(ASAN_OPTIONS=SANITIZER_OPTIONS, **extra)


def command(*args, exe=None):
    return [*PREFIX, exe or WELPO, *args]


def strace_command(cmd, trace_file, *options):
    """`cmd` under strace, every thread followed, each descriptor shown with
    its path, into `trace_file`."""
    return ["strace", "-f", "-qq", "-y", "-e", "signal=none", "-o", trace_file, *options, *cmd]


def run(cmd, cwd, env=None, preexec_fn=None, timeout=60):
    """Runs `cmd` to its end, whatever its status; returns the CompletedProcess."""
    return subprocess.run(cmd, cwd=cwd, env=env if env is not None else run_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          preexec_fn=preexec_fn)


def start(cmd, cwd, env=None, preexec_fn=None):
    return subprocess.Popen(cmd, cwd=cwd, env=env if env is not None else run_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)


def default_signals(*signals):
    """A preexec_fn that gives `signals` their default action, whatever the
    test was started with: a job started with `cmd &` by a shell without job
    control begins with SIGINT and SIGQUIT ignored, and welpo keeps what it
    was given ignored, as a program should."""
    def reset():
        for sig in signals:
            signal.signal(sig, signal.SIG_DFL)
    return reset


class Traced:
    """welpo started under strace as the very process a test signals (strace
    -D traces it from a grandchild), its trace read through a pipe while it
    runs: a test waits for the call it acts in, as strace reports it."""

    def __init__(self, test, cmd, cwd, *options, env=None, preexec_fn=None):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["strace", "-D", *strace_command(cmd, f"/dev/fd/{write_end}", *options)[1:]],
                cwd=cwd, env=env if env is not None else run_env(), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        self.pid = self.proc.pid
        self.text = ""
        self._pipe = read_end
        test.addCleanup(self._close)

    def _close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        os.close(self._pipe)

    def _read(self, timeout):
        """Adds what strace wrote within `timeout` seconds; False at the end."""
        ready, _, _ = select.select([self._pipe], [], [], max(timeout, 0))
        if not ready:
            return True
        chunk = os.read(self._pipe, 1 << 16)
        self.text += chunk.decode(errors="replace")
        return bool(chunk)

    def wait_for(self, pattern, count=1, timeout=20):
        """Reads the trace until the regular expression `pattern` matches
        `count` times; returns the moment it did, by time.monotonic()."""
        deadline = time.monotonic() + timeout
        while len(re.findall(pattern, self.text, re.M)) < count:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(left):
                raise AssertionError(f"the trace never showed {pattern!r} {count} times: {self.text[-3000:]}")
        return time.monotonic()

    def finish(self, timeout=60):
        """Waits for the end; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err


def call_on(name, path):
    """A trace pattern for the start of call `name` on a descriptor of `path`."""
    return rf"^\d+ +{name}\(\d+<{re.escape(path)}>"


@dataclass
class Call:
    pid: int
    name: str
    args: str
    result: str
    reopened: str = None  # set by read_trace for an open of /proc/self/fd/N

    def fd_path(self):
        """The path of the descriptor in the first argument."""
        m = re.match(r"-?\d+<(.*?)>(?:, |$)", self.args)
        return m.group(1) if m else None

    def opened_path(self):
        """The path an open asked for, whether or not it was granted; for a
        file opened again through /proc/self/fd, the file that descriptor had."""
        m = re.match(r'(?:(?:AT_FDCWD|\d+)<(.*?)>, )?"((?:[^"\\]|\\.)*)"', self.args)
        if not m:
            return None
        if self.reopened is not None:
            return self.reopened
        return os.path.join(m.group(1) or "", m.group(2))

    def writes(self):
        """An open that asks to write or create."""
        return bool(re.search(r"\bO_(RDWR|WRONLY|CREAT|TRUNC)\b", self.args))


_LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
_UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
_RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def read_trace(trace_file):
    """The calls of a trace in the order they were entered; a call that
    another thread's line interrupted is joined to its end."""
    calls, pending = [], {}
    with open(trace_file, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if m := _UNFINISHED.match(line):
                pending[m.group(1)] = (len(calls), m.group(2))
                calls.append(None)
                continue
            if m := _RESUMED.match(line):
                index, head = pending.pop(m.group(1))
                line = m.group(1) + " " + head + m.group(2)
            else:
                index = None
            if m := _LINE.match(line):
                call = Call(int(m.group(1)), m.group(2), m.group(3), m.group(4))
                if index is None:
                    calls.append(call)
                else:
                    calls[index] = call
    calls = [c for c in calls if c is not None]
    # What each descriptor names, as strace -y shows it, so that an open of
    # /proc/self/fd/N counts as one of the file N had open.
    names = {}
    for c in calls:
        for fd, path in re.findall(r"(?<![\w/])(\d+)<([^>]*)>", c.args + " " + c.result):
            names[fd] = path
        m = re.match(r'(?:AT_FDCWD(?:<[^>]*>)?, )?"/proc/self/fd/(\d+)"', c.args)
        if c.name in OPENS and m and m.group(1) in names:
            c.reopened = names[m.group(1)]
    return calls


OPENS = ("open", "openat")


def calls_on(calls, path):
    """The calls made on `path`: opens of it by the path they asked for,
    the others by the descriptor they were given."""
    return [c for c in calls if (c.opened_path() if c.name in OPENS else c.fd_path()) == path]


def opened_for_writing(calls, path=None):
    """The opens that asked to write `path` (any file where not given),
    granted or not."""
    return [c for c in (calls if path is None else calls_on(calls, path))
            if c.name in OPENS and c.writes()]


def read_quietly(path):
    """A file's bytes, read without moving its access time where the
    system allows it."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOATIME", 0))
    try:
        with os.fdopen(fd, "rb", closefd=False) as f:
            return f.read()
    finally:
        os.close(fd)


def reachable_by_others(directory):
    """The reason another user cannot reach `directory`, or None."""
    parent = os.path.dirname(directory)
    while parent != os.path.dirname(parent):
        if not os.stat(parent).st_mode & 0o001:
            return f"{parent} is closed to other users"
        parent = os.path.dirname(parent)
    return None


NOBODY = 65534


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
