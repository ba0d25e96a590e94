"""Runs welpo and watches what it does: its exit status, its system calls
under strace, and the moment it sits inside one of them.

strace stops a tracee in a delayed call; /proc shows which call a stopped
thread is in, so a test acts exactly while welpo is held there, not after a
guessed sleep. Every thread is followed (-f): the run may update several
archives at once, each on a worker thread."""

import glob
import os
import platform
import re
import shutil
import subprocess
import time
import unittest
from dataclasses import dataclass

from welpo_e2e import BANNER, PREFIX, WELPO, WINDOWS, env_without_cmnt

HAVE_STRACE = shutil.which("strace") is not None

# Call numbers as /proc/<tid>/syscall shows them.
SYSCALL_NUMBERS = {
    "x86_64": {"pread64": 17, "pwrite64": 18, "flock": 73, "fdatasync": 75},
    "aarch64": {"pread64": 67, "pwrite64": 68, "flock": 32, "fdatasync": 83},
}.get(platform.machine())

needs_strace = unittest.skipUnless(HAVE_STRACE and SYSCALL_NUMBERS and not WINDOWS,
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
    # LeakSanitizer cannot run under a tracer; a sanitizer build under
    # strace would fail for that alone.
    return env_without_cmnt(ASAN_OPTIONS="detect_leaks=0", **extra)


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


def tracee(strace_proc, timeout=10):
    """The process strace started: the one to signal."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{strace_proc.pid}/task/{strace_proc.pid}/children") as f:
                kids = f.read().split()
        except FileNotFoundError:
            kids = []
        if kids:
            return int(kids[0])
        time.sleep(0.005)
    raise AssertionError("strace started nothing")


def threads_in(pid, name, path=None):
    """The threads of `pid` inside call `name` now (a call whose first
    argument is a descriptor of `path`, where given)."""
    found = []
    for entry in glob.glob(f"/proc/{pid}/task/*/syscall"):
        try:
            with open(entry) as f:
                fields = f.read().split()
        except OSError:
            continue
        if not fields or fields[0] != str(SYSCALL_NUMBERS[name]):
            continue
        if path is not None:
            try:
                if os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") != path:
                    continue
            except OSError:
                continue
        found.append(int(entry.split("/")[4]))
    return found


def wait_until(predicate, what, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.002)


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
