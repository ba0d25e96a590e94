"""The run sequence seen from outside: every run-level message, byte for byte."""

import os
import unittest
import zipfile

from welpo_e2e import BANNER, WINDOWS, WelpoCase, env_without_cmnt

USAGE = (b"Usage: WELPO [zipfilemask] [commentfile] to ad comment to file(s)\n"
         b"       WELPO [zipfilemask] /r to remove comment from file(s)\n")
NO_CMNT = (b"                No comment file found in environment!\n\n"
           b"You should either set the environment with SET CMNT=[commentfile]\n"
           b"or type WELPO /? to see more info.\n\n")


class RunLevelMessages(WelpoCase):
    def setUp(self):
        super().setUp()
        self.pyzip("one.zip", {"a.txt": b"alpha"})
        self.write("note.txt", b"hello\n")
        os.mkdir(self.path("releases"))
        self.pyzip("releases/r.zip", {"r.txt": b"rc"})

    def test_messages(self):
        add = BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to ONE.ZIP\r\nReady\n"
        remove = BANNER + b"Remove comment mode\n\nRemoving comment from ONE.ZIP\r\nReady\n"
        cases = [
            ("usage", ["/?"], {}, BANNER + USAGE),
            ("usage in second", ["*.zip", "x/?"], {}, BANNER + USAGE),
            ("usage not in third", ["*.zip", "note.txt", "/?"], {}, add),
            ("usage and remove", ["/r", "/?"], {}, BANNER + USAGE),
            ("no CMNT", [], {}, BANNER + NO_CMNT),
            ("empty CMNT", [], {"CMNT": ""}, BANNER + NO_CMNT),
            ("other case", [], {"Cmnt": "note.txt"}, BANNER + NO_CMNT),
            ("remove alone needs CMNT", ["/R"], {}, BANNER + NO_CMNT),
            ("CMNT", [], {"CMNT": "note.txt"}, add),
            ("remove, CMNT set", ["/r"], {"CMNT": "gone"}, remove),
            ("add", ["*.zip", "note.txt"], {}, add),
            ("remove second", ["one", "/R"], {}, remove),
            ("remove first, second unread", ["/r", "gone.txt"], {}, remove),
            ("switch inside is a path", ["X/rY", "/r"], {}, BANNER + b"Error: ZIP file(s) X/RY.ZIP not found.\n"),
            ("switch on the mask", ["*.zip/r", "gone.txt"], {}, remove),
            ("switch on a name", ["one.zip/R", "note.txt"], {}, remove),
            ("switch after a directory", ["releases/r", "note.txt"], {},
             BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to RELEASES/R.ZIP\r\nReady\n"),
            ("usage on the mask", ["*.zip/?"], {}, BANNER + USAGE),
            ("usage after a directory is a path", ["*.zip", "releases/?"], {},
             BANNER + b"Error: Comment file RELEASES/? not found.\n"),
            ("--help", ["--help"], {}, BANNER + USAGE),
            ("-h", ["-h", "note.txt"], {}, BANNER + USAGE),
            ("--version", ["--version"], {}, BANNER),
            ("--version second", ["*.zip", "--version"], {}, BANNER),
            ("several switches", ["/r", "/R"], {}, remove),
            ("blanks only", ["   ", "note.txt"], {}, add),
            ("path is no switch", ["./releases/", "/r"], {},
             BANNER + b"Remove comment mode\n\nRemoving comment from ./RELEASES/R.ZIP\r\nReady\n"),
            ("path in add mode", ["./releases/", "note.txt"], {},
             BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to ./RELEASES/R.ZIP\r\nReady\n"),
            ("backslash path", [".\\releases\\", "note.txt"], {},
             BANNER + b"Comment file: NOTE.TXT \n\nAdding comment to .\\RELEASES\\R.ZIP\r\nReady\n"),
            ("both missing", ["nothing", "gone.txt"], {},
             BANNER + b"Error: Comment file GONE.TXT not found.\n"
                      b"Error: ZIP file(s) NOTHING.ZIP not found.\n"),
            ("comment name is no pattern", ["*", "n*.txt"], {},
             BANNER + b"Error: Comment file N*.TXT not found.\n"),
            ("comment name in its own case", ["*", "NOTE.TXT"], {},
             BANNER + b"Error: Comment file NOTE.TXT not found.\n"),
            ("comment is a directory", ["*", "releases"], {},
             BANNER + b"Error: Comment file RELEASES not found.\n"),
            ("CMNT shown upper", [], {"CMNT": "gone.txt"},
             BANNER + b"Error: Comment file GONE.TXT not found.\n"),
            ("remove, none found", ["none", "/r"], {}, BANNER + b"Error: ZIP file(s) NONE.ZIP not found.\n"),
            ("drive", ["c:\\zips\\", "/r"], {}, BANNER + b"Error: ZIP file(s) C:\\ZIPS\\*.ZIP not found.\n"),
            ("name cut", ["abcdefghij", "/r"], {}, BANNER + b"Error: ZIP file(s) ABCDEFGH.ZIP not found.\n"),
            ("directory case typed", ["RELEASES/", "/r"], {},
             BANNER + b"Error: ZIP file(s) RELEASES/*.ZIP not found.\n"),
            ("lone slash", ["/", "/r"], {}, BANNER + b"Error: ZIP file(s) /*.ZIP not found.\n"),
            ("lone backslash", ["\\", "/r"], {}, BANNER + b"Error: ZIP file(s) \\*.ZIP not found.\n"),
            ("dot", [".", "/r"], {}, BANNER + b"Remove comment mode\n\n"
                                               b"Removing comment from .\\ONE.ZIP\r\nReady\n"),
            ("non-ASCII", ["\u00e4\u00f6/", "/r"], {},
             BANNER + "Error: ZIP file(s) \u00e4\u00f6/*.ZIP not found.\n".encode()),
        ]
        # Windows finds files and directories whatever their letter case,
        # and its drive letters are real (test_windows.py).
        posix_only = {"comment name in its own case", "directory case typed", "drive"}
        for what, args, env, want in cases:
            with self.subTest(what):
                if WINDOWS and what in posix_only:
                    self.skipTest("POSIX only: letter case and drives")
                status = 2 if b"not found" in want or want.endswith(NO_CMNT) else 0
                self.assertEqual(self.welpo(*args, env=env_without_cmnt(**env), status=status), want)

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

    def test_long_names_are_found_by_their_whole_name(self):
        for name in ("my-release-2024.zip", "release-2023.zip", "release-2024.zip", "abcdefgh.zip"):
            self.pyzip(name, {"x.txt": b"x"})
        add = BANNER + b"Comment file: NOTE.TXT \n\n"
        cases = [
            (["my-release-2024.zip", "note.txt"],
             add + b"Adding comment to MY-RELEASE-2024.ZIP\r\nReady\n", ["my-release-2024.zip"]),
            (["release-*", "note.txt"],
             add + b"Adding comment to RELEASE-2023.ZIP\r\nAdding comment to RELEASE-2024.ZIP\r"
                   b"\nReady\n", ["release-2023.zip", "release-2024.zip"]),
            (["abcdefghij", "note.txt"], BANNER + b"Error: ZIP file(s) ABCDEFGH.ZIP not found.\n", []),
        ]
        for args, want, commented in cases:
            with self.subTest(args[0]):
                self.assertEqual(self.welpo(*args, status=0 if commented else 2), want)
                for name in commented:
                    self.assert_reads(self.path(name), {"x.txt": b"x"}, b"\rhello\n")
        self.assert_reads(self.path("abcdefgh.zip"), {"x.txt": b"x"}, b"")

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
