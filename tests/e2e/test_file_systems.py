"""File systems that behave unlike a local disk: one that locks only what is
open for writing (the Linux NFS client), an overlay whose lower layer is a
read-only image, and a server that stamps the modification time when the
file is closed (SMB). On each, what welpo skips is left alone, not even
opened for writing, and what it updates keeps its times."""

import os
import time
import unittest

from welpo_e2e import WelpoCase, read_bytes
from welpo_runs import (ADDED, NOTE, calls_on, command, needs_strace, opened_for_writing, read_trace, run,
                        stat_all, strace_command)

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


if __name__ == "__main__":
    unittest.main()
