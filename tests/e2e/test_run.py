"""The run sequence seen from outside: every run-level message, byte for
byte, and the exit status. Most cases are in tests/run_cases.txt, which the
unit tests read too; what Windows alone does is in test_systems.py."""

import os
import unittest
import zipfile

import run_cases
from welpo_e2e import BANNER, WINDOWS, WelpoCase, env_without_cmnt

NO_CMNT = (b"                No comment file found in environment!\n\n"
           b"You should either set the environment with SET CMNT=[commentfile]\n"
           b"or type WELPO /? to see more info.\n\n")
DRY_RUN = b"Dry run: no archive is changed\n"
SYSTEM = "windows" if WINDOWS else "posix"


def files_under(top):
    """Every regular file under `top`: its bytes and modification time."""
    found = {}
    for parent, _, names in os.walk(top):
        for name in names:
            p = os.path.join(parent, name)
            with open(p, "rb") as f:
                found[os.path.relpath(p, top)] = (f.read(), os.stat(p).st_mtime_ns)
    return found


class SharedTable(WelpoCase):
    def test_every_case_of_the_shared_table(self):
        for number, group in enumerate(run_cases.read()):
            if group.only and group.only != SYSTEM:
                continue
            top = f"group{number}"
            os.mkdir(self.path(top))
            for kind, name, data in group.files:
                name = os.path.join(top, os.fsdecode(name))
                if kind == "dir":
                    os.makedirs(self.path(name))
                elif kind == "zip":
                    self.pyzip(name, {"a.txt": b"alpha"}, comment=b"old")
                else:
                    self.write(name, data)
            for case in group.cases:
                if case.only and case.only != SYSTEM:
                    continue
                with self.subTest(f"{group.title}: {case.title}"):
                    before = files_under(self.path(top))
                    env = env_without_cmnt(**{os.fsdecode(k): os.fsdecode(v) for k, v in case.env.items()})
                    out = self.welpo(*map(os.fsdecode, case.args), env=env, cwd=self.path(top),
                                     status=case.status)
                    self.assertEqual(out, case.out)
                    if case.status == 2 or DRY_RUN in out:
                        self.assertEqual(files_under(self.path(top)), before)


class PathsAndArguments(WelpoCase):
    def setUp(self):
        super().setUp()
        self.pyzip("one.zip", {"a.txt": b"alpha"})
        self.write("note.txt", b"hello\n")
        os.mkdir(self.path("releases"))
        self.pyzip("releases/r.zip", {"r.txt": b"rc"})

    def test_typing_errors_in_paths_remove_no_comment(self):
        os.mkdir(self.path("notes"))
        self.write("notes/readme.txt", b"read me\n")
        self.pyzip("rel-1.zip", {"r.txt": b"one"}, comment=b"kept")
        before = {n: self.read(n) for n in ("one.zip", "rel-1.zip", "releases/r.zip")}
        cases = [
            # "notez" for "notes": the comment file is missing, nothing else.
            (["*.zip", "notez/readme.txt"], b"Error: Comment file NOTEZ/README.TXT not found.\n"),
            # "Rel" for "rel": a directory that does not exist.
            (["Rel/r*", "notes/readme.txt"], b"Error: ZIP file(s) REL/R*.ZIP not found.\n"),
            (["Rel/r*"], NO_CMNT),
        ]
        for args, want in cases:
            with self.subTest(args):
                self.assertEqual(self.welpo(*args, status=2), BANNER + want)
                self.assertEqual({n: self.read(n) for n in before}, before)
        # "notez/r" is the switch written onto a name, as DOS users write it:
        # it removes, but over the mask given, never over every archive.
        self.assertEqual(self.welpo("rel*", "notez/r"), BANNER + b"Remove comment mode\n\n"
                         b"Removing comment from REL-1.ZIP\r\nReady\n")
        self.assertEqual(self.read("one.zip"), before["one.zip"])
        with zipfile.ZipFile(self.path("rel-1.zip")) as z:
            self.assertEqual(z.comment, b"")

    def test_long_and_odd_arguments_never_crash(self):
        long_dir = "d" * 5000 + "/"
        # A Windows command line holds at most 32767 characters, and UTF-16:
        # bytes that are no UTF-8 cannot reach a Windows program at all.
        n = 30000 if WINDOWS else 100000
        cases = [
            (["x" * n, "/r"], BANNER + b"Error: ZIP file(s) XXXXXXXX.ZIP not found.\n"),
            ([long_dir, "/r"], BANNER + b"Error: ZIP file(s) " + long_dir.upper().encode() +
             b"*.ZIP not found.\n"),
            (["*", "n" * (n - 100)], BANNER + b"Error: Comment file " + b"N" * (n - 100) + b" not found.\n"),
        ]
        if not WINDOWS:
            cases.append((["\xff\xfe".encode("latin-1").decode("utf-8", "surrogateescape"), "/r"],
                          BANNER + b"Error: ZIP file(s) \xff\xfe.ZIP not found.\n"))
        for args, want in cases:
            with self.subTest(args[0][:10]):
                self.assertEqual(self.welpo(*args, status=2), want)

    def test_long_found_names_are_shown_whole(self):
        name = "a" * 200 + ".zip"
        self.pyzip(name, {"x": b"y"})
        out = self.welpo("a*", "/r")
        self.assertIn(b"Removing comment from " + name.upper().encode() + b"\r", out)


if __name__ == "__main__":
    unittest.main()
