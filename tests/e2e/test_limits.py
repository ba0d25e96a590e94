"""Limits of the run's own making: too few descriptors, threads the system
refuses. Fewer archives are in flight, none is given up, and what is
printed is what the run one by one prints."""

import io
import resource
import unittest
import zipfile

from welpo_e2e import SANITIZED, WINDOWS, WelpoCase, read_bytes
from welpo_runs import ADDED, NOTE, command, needs_strace, run, run_env, strace_command, updated


def archive_bytes(i):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr(zipfile.ZipInfo("m.txt", date_time=(2020, 1, 2, 3, 4, 6)), b"member %d " % i * 20)
    return buffer.getvalue()


@unittest.skipIf(WINDOWS, "POSIX only: resource limits and strace")
class Limits(WelpoCase):
    COUNT = 300

    def setUp(self):
        super().setUp()
        self.write("note.txt", NOTE)
        self.originals = {}
        for i in range(self.COUNT):
            name = f"a{i:03d}.zip"
            self.originals[name] = archive_bytes(i)
            p = self.write(name, self.originals[name])
            self.set_times(p)
        self.expected = ADDED + b"".join(
            b"\nAdding comment to %s\r" % name.upper().encode() for name in self.originals) + b"\nReady\n"

    def assert_all_updated(self, proc):
        self.assertEqual(proc.stdout, self.expected)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        for name, data in self.originals.items():
            with self.subTest(name):
                self.assert_times_kept(self.path(name))  # before reading moves the access time
                self.assertEqual(read_bytes(self.path(name)), updated(data))

    def test_too_few_descriptors_mean_fewer_in_flight_not_skips(self):
        # Three for the console, one for the directory held open: room for
        # a handful of archives at two descriptors each, far below the 16
        # the run starts with.
        for jobs in (None, "64"):
            with self.subTest(jobs=jobs):
                env = run_env()
                if jobs:
                    env["WELPO_JOBS"] = jobs
                proc = run(command("*.zip", "note.txt"), self.dir, env=env,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24)))
                self.assert_all_updated(proc)
                for name, data in self.originals.items():  # back for the next round
                    with open(self.path(name), "wb") as f:
                        f.write(data)
                    self.set_times(self.path(name))

    @unittest.skipIf(SANITIZED, "a sanitizer's checks open descriptors of their own, and there are none")
    def test_not_even_one_descriptor_skips_with_the_reason(self):
        # Standard input, output and error take the three there are.
        proc = run(command("*.zip", "note.txt"), self.dir,
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4)))
        # The comment file takes the fourth for a moment; the directory held
        # open, then every archive, find none.
        skipped = ADDED + b"".join(
            b"\nAdding comment to %s\rSkiped %s, cannot read it: Too many open files\r"
            % (name.upper().encode(), name.upper().encode()) for name in self.originals) + b"\nReady\n"
        self.assertEqual((proc.stdout, proc.stderr), (skipped, b""))
        for name, data in self.originals.items():
            self.assertEqual(read_bytes(self.path(name)), data)

    @needs_strace
    def test_a_refused_thread_leaves_the_run_with_those_it_has(self):
        # The system refuses every thread from the n-th on, as a process or
        # memory limit does: from the first on, the calling thread does all.
        for first_refused in (1, 3):
            with self.subTest(first_refused=first_refused):
                proc = run(strace_command(command("*.zip", "note.txt"), "/dev/null", "-e", "trace=clone3",
                                          "-e", f"inject=clone3:error=EAGAIN:when={first_refused}+"),
                           self.dir)
                self.assert_all_updated(proc)
                for name, data in self.originals.items():
                    with open(self.path(name), "wb") as f:
                        f.write(data)
                    self.set_times(self.path(name))


if __name__ == "__main__":
    unittest.main()
