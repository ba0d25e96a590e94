"""Which archives a mask reaches: names of several dots, a whole tree with
-R (its order computed here independently of welpo, hidden directories,
links, loops, bind mounts, a directory that cannot be read), and a listing
of many masks."""

import json
import os
import shutil
import subprocess
import unittest

from welpo_e2e import BANNER, WELPO, WINDOWS, WelpoCase, env_without_cmnt, posix_only, read_bytes
from welpo_runs import command, needs_strace, reachable_by_others, read_trace, run, run_env, strace_command

MEMBERS = {"m.txt": b"member"}
READY = b"\nReady\n"
REMOVE = b"Remove comment mode\n"
DRY = b"Dry run: no archive is changed\n"
NOBODY = 65534


def json_lines(stdout):
    return [json.loads(line) for line in stdout.split(b"\n")[:-1]]


def as_nobody():
    os.setgid(NOBODY)
    os.setgroups([])
    os.setuid(NOBODY)


def tree_walk(top, shown, keep):
    """(path, shown name, is a directory) of every item of a walk over `top`,
    in the order a depth-first walk gives them: a directory's archives in
    byte order, then its subdirectories in byte order; hidden ones, links to
    directories and a directory met before left out; one that cannot be
    listed is an item itself."""
    seen = set()

    def walk(path, shown_dir):
        st = os.stat(path)
        if (st.st_dev, st.st_ino) in seen:
            return
        seen.add((st.st_dev, st.st_ino))
        try:
            entries = sorted(os.scandir(path), key=lambda e: os.fsencode(e.name))
        except PermissionError:
            yield (path, shown_dir, True)
            return
        for e in entries:
            if e.is_file() and not e.name.startswith(".") and keep(e.name):
                yield (os.path.join(path, e.name), shown_dir + e.name.upper(), False)
        for e in entries:
            if e.is_dir(follow_symlinks=False) and not e.name.startswith("."):
                yield from walk(os.path.join(path, e.name), shown_dir + e.name.upper() + "/")

    yield from walk(top, shown)


class TreeCase(WelpoCase):
    def zip_at(self, name, members, comment=b""):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        return self.pyzip(name, members, comment=comment)


class SeveralDots(TreeCase):
    NAMES = ["a.jar", "a.jar.zip", "b.zip", "b.zip.zip", "foo.zip", "release-1.0.zip",
             "release-1.0rc.zip", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip"]
    EVERY = [n for n in NAMES if n.endswith(".zip")]

    def test_a_mask_reaches_the_archives_it_names_and_no_others(self):
        cases = [
            ("*.*", self.EVERY),
            ("release-1.*", ["release-1.0.zip", "release-1.0rc.zip", "release-1.zip"]),
            ("release-1.0", ["release-1.0.zip"]),
            ("release-1.0*", ["release-1.0.zip", "release-1.0rc.zip"]),
            ("*.0", ["release-1.0.zip"]),
            ("*1.0*", ["release-1.0.zip", "release-1.0rc.zip"]),
            ("v2.1-*", ["v2.1-beta.zip"]),
            ("*.jar", ["a.jar.zip"]),
            ("b.zip", ["b.zip"]),
            ("B.ZIP", ["b.zip"]),
            # Where no name matches the typed one, the design's rule holds.
            ("foo.bak", ["foo.zip"]),
            ("release-1.9", ["release-1.zip"]),
            ("v2.2-*", ["v2.zip"]),
        ]
        for mask, reached in cases:
            with self.subTest(mask):
                shutil.rmtree(self.path("d"), ignore_errors=True)
                for name in self.NAMES:
                    self.zip_at(os.path.join("d", name), MEMBERS, comment=b"old")
                before = {n: read_bytes(self.path("d", n)) for n in self.NAMES}
                lines = b"".join(b"\nRemoving comment from D/" + n.upper().encode() + b"\r"
                                 for n in reached)
                self.assertEqual(self.welpo("-n", "d/" + mask, "/r"), BANNER + DRY + REMOVE + lines + READY)
                self.assertEqual({n: read_bytes(self.path("d", n)) for n in self.NAMES}, before)
                self.assertEqual(self.welpo("d/" + mask, "/r"), BANNER + REMOVE + lines + READY)
                changed = sorted(n for n in self.NAMES if read_bytes(self.path("d", n)) != before[n])
                self.assertEqual(changed, reached)
                for n in reached:
                    self.assert_reads(self.path("d", n), MEMBERS, b"")


@posix_only
class Tree(TreeCase):
    def make_tree(self):
        """A release tree: archives at several depths, hidden directories, a
        link to a directory making a loop, a link to a file, a text file
        named like an archive."""
        for name in ["releases/b.zip", "releases/A.ZIP", "releases/v2/app.zip",
                     "releases/v2/tools/t.zip", "releases/v10/app.zip", "releases/V3/x.zip",
                     "releases/.git/hidden.zip", "releases/v2/.cache/c.zip",
                     "releases/.h.zip", "releases/v2/rel-1.0.zip", "releases/v10/deep/er/e.zip"]:
            self.zip_at(name, MEMBERS, comment=b"old")
        os.makedirs(self.path("releases/empty"))
        self.write("releases/docs/readme.txt", b"no archive")
        self.write("releases/docs/bad.zip", b"no archive here")
        os.symlink("..", self.path("releases/v2/loop"))
        os.symlink("v2/app.zip", self.path("releases/link.zip"))

    def test_the_walk_goes_depth_first_in_byte_order(self):
        self.make_tree()
        items = list(tree_walk(self.path("releases"), "RELEASES/", lambda n: n.lower().endswith(".zip")))
        # The independent walk itself: the order and what it leaves out.
        self.assertEqual([s for _, s, _ in items],
                         ["RELEASES/A.ZIP", "RELEASES/B.ZIP", "RELEASES/LINK.ZIP", "RELEASES/V3/X.ZIP",
                          "RELEASES/DOCS/BAD.ZIP",
                          "RELEASES/V10/APP.ZIP", "RELEASES/V10/DEEP/ER/E.ZIP", "RELEASES/V2/APP.ZIP",
                          "RELEASES/V2/REL-1.0.ZIP", "RELEASES/V2/TOOLS/T.ZIP"])
        skip = b"Skiped RELEASES/DOCS/BAD.ZIP, is this a ZIP file ?\r"
        lines = b"".join(b"\nRemoving comment from " + s.encode() + b"\r" + (skip if "BAD" in s else b"")
                         for _, s, _ in items)
        want = BANNER + REMOVE + lines + READY
        for jobs in ("1", "3", None):
            with self.subTest(jobs=jobs):
                env = env_without_cmnt(**({"WELPO_JOBS": jobs} if jobs else {}))
                self.assertEqual(self.welpo("-n", "-R", "releases/", "/r", env=env, status=1),
                                 BANNER + DRY + REMOVE + lines + READY)
        self.assertEqual(self.welpo("--recursive", "releases/", "/r", status=1), want)
        for path, shown, _ in items:
            if "BAD" not in shown:
                self.assert_reads(path, MEMBERS, b"")
        # Hidden directories, hidden names and what lies behind the loop kept theirs.
        for name in ["releases/.git/hidden.zip", "releases/v2/.cache/c.zip", "releases/.h.zip"]:
            self.assert_reads(self.path(name), MEMBERS, b"old")

        # For programs: the real paths, in the same order.
        objects = json_lines(self.welpo("-R", "--json", "-l", "releases/", status=1))
        self.assertEqual([o["path"] for o in objects[:-1]],
                         [os.path.relpath(p, self.dir) for p, _, _ in items])
        self.assertEqual(objects[-1]["status"], 1)
        # Quiet: only what went wrong.
        self.assertEqual(self.welpo("-q", "-R", "releases/", "/r", status=1),
                         b"\nRemoving comment from RELEASES/DOCS/BAD.ZIP\r" + skip + b"\n")

    def test_ten_thousand_archives_in_a_thousand_directories(self):
        empty = b"PK\x05\x06" + b"\0" * 18
        for a in range(10):
            for b in range(10):
                for c in range(10):
                    d = self.path("big", f"a{a}", f"B{b}", f"c{c}")
                    os.makedirs(d)
                    for n in range(10 if c else 9):
                        with open(os.path.join(d, f"{n}{'x' * (n % 3)}.zip"), "wb") as f:
                            f.write(empty)
                with open(self.path("big", f"a{a}", f"B{b}", "mid.ZIP"), "wb") as f:
                    f.write(empty)
        items = list(tree_walk(self.path("big"), "BIG/", lambda n: n.lower().endswith(".zip")))
        self.assertEqual(len(items), 10_000)
        self.assertEqual(self.welpo("-R", "big/", "/r"),
                         BANNER + REMOVE + b"".join(b"\nRemoving comment from " + s.encode() + b"\r"
                                                    for _, s, _ in items) + READY)
        objects = json_lines(self.welpo("-R", "--json", "-n", "big/", "/r"))
        self.assertEqual([o["path"] for o in objects[:-1]], [os.path.relpath(p, self.dir) for p, _, _ in items])
        self.assertEqual(objects[-1]["unchanged"], 10_000)

    @needs_strace
    def test_updating_begins_before_the_tree_is_read(self):
        for d in range(60):
            self.zip_at(f"t/d{d:02}/a.zip", MEMBERS, comment=b"old")
        trace = self.path("..", os.path.basename(self.dir) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        for jobs in ("1", None):
            with self.subTest(jobs=jobs):
                for d in range(60):
                    self.zip_at(f"t/d{d:02}/a.zip", MEMBERS, comment=b"old")
                env = run_env(**({"WELPO_JOBS": jobs} if jobs else {}))
                proc = run(strace_command(command("-R", "t/", "/r"), trace, "-e", "trace=openat,pwrite64"),
                           self.dir, env=env)
                self.assertEqual(proc.returncode, 0, proc.stdout[-500:])
                calls = read_trace(trace)
                first_write = next(i for i, c in enumerate(calls) if c.name == "pwrite64")
                last_listing = min(i for i, c in enumerate(calls)
                                   if c.name == "openat" and "O_DIRECTORY" in c.args and '"t/d59"' in c.args)
                self.assertLess(first_write, last_listing)

    def test_names_of_several_dots_are_decided_over_the_whole_tree(self):
        for name in ["top/rel-1.zip", "top/a/rel-1.zip", "top/a/b/rel-1.0.zip", "top/c/v9.zip"]:
            self.zip_at(name, MEMBERS, comment=b"old")
        # One rel-1.0.zip deep down: the rel-1.zip archives were not named.
        self.assertEqual(self.welpo("-R", "top/rel-1.0", "/r"),
                         BANNER + REMOVE + b"\nRemoving comment from TOP/A/B/REL-1.0.ZIP\r" + READY)
        self.assert_reads(self.path("top/rel-1.zip"), MEMBERS, b"old")
        # No v9.1-*.zip anywhere: the design's name, through the whole tree.
        self.assertEqual(self.welpo("-R", "-n", "top/v9.1-*", "/r"),
                         BANNER + DRY + REMOVE + b"\nRemoving comment from TOP/C/V9.ZIP\r" + READY)
        self.assertEqual(self.welpo("-R", "top/nothing", "/r", status=2),
                         BANNER + b"Error: ZIP file(s) TOP/NOTHING.ZIP not found.\n")

    def test_a_directory_met_twice_is_entered_once(self):
        self.zip_at("t/a.zip", MEMBERS, comment=b"old")
        self.zip_at("t/s/b.zip", MEMBERS, comment=b"old")
        os.makedirs(self.path("t/s/mnt"))
        if subprocess.run(["mount", "--bind", self.path("t"), self.path("t/s/mnt")],
                          capture_output=True).returncode != 0:
            self.skipTest("needs root and mount --bind")
        self.addCleanup(subprocess.run, ["umount", "-l", self.path("t/s/mnt")], capture_output=True)
        self.assertEqual(self.welpo("-R", "-n", "t/", "/r"),
                         BANNER + DRY + REMOVE + b"\nRemoving comment from T/A.ZIP\r"
                         b"\nRemoving comment from T/S/B.ZIP\r" + READY)

    def unreadable_tree(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        for name in ["t/a.zip", "t/locked/in.zip", "t/z/b.zip"]:
            self.zip_at(name, MEMBERS, comment=b"old")
        # The other user runs a copy of welpo it can reach: a checkout in a
        # folder of mode 700 (mktemp -d makes one) is closed to it.
        reason = reachable_by_others(self.dir)
        if reason:
            self.skipTest(reason)
        os.chmod(self.dir, 0o755)
        self.nobody_exe = shutil.copy(WELPO, self.path("welpo"))
        os.chmod(self.nobody_exe, 0o755)
        subprocess.run(["chown", "-R", str(NOBODY), self.path("t")], check=True)
        os.chmod(self.path("t/locked"), 0)

    def welpo_as_nobody(self, *args, status=0):
        return self.welpo(*args, preexec_fn=as_nobody, exe=self.nobody_exe, status=status)

    def test_a_directory_that_cannot_be_read_is_told_in_its_place(self):
        self.unreadable_tree()
        told = b"\nSkiped T/LOCKED/, cannot read it: Permission denied\r"
        self.assertEqual(self.welpo_as_nobody("-R", "t/", "/r", status=1),
                         BANNER + REMOVE + b"\nRemoving comment from T/A.ZIP\r" + told +
                         b"\nRemoving comment from T/Z/B.ZIP\r" + READY)
        self.assert_reads(self.path("t/z/b.zip"), MEMBERS, b"")
        self.assertEqual(self.welpo_as_nobody("-R", "-l", "t/", status=1),
                         BANNER + b"\nComment of T/A.ZIP:\n  (no comment)\n"
                         b"\nSkiped T/LOCKED/, cannot read it: Permission denied\n"
                         b"\nComment of T/Z/B.ZIP:\n  (no comment)\n" + READY)
        objects = json_lines(self.welpo_as_nobody("-R", "--json", "t/", "/r", status=1))
        self.assertEqual(objects[1], {"type": "directory", "path": "t/locked", "outcome": "skipped",
                                      "reason": "cannot read it: Permission denied", "status": 1})
        self.assertEqual(objects[-1]["skipped"], 1)

    def test_a_directory_of_the_mask_that_cannot_be_read_is_told(self):
        self.unreadable_tree()
        self.assertEqual(self.welpo_as_nobody("t/locked/", "/r", status=2),
                         BANNER + b"Error: ZIP file(s) T/LOCKED/*.ZIP not found.\n"
                         b"Error: the directory T/LOCKED/ cannot be read: Permission denied\n")
        # Missing is only missing.
        self.assertEqual(self.welpo_as_nobody("t/none/", "/r", status=2),
                         BANNER + b"Error: ZIP file(s) T/NONE/*.ZIP not found.\n")
        # A tree whose only archive lies behind it.
        os.remove(self.path("t/a.zip"))
        shutil.rmtree(self.path("t/z"))
        self.assertEqual(self.welpo_as_nobody("-R", "t/", "/r", status=2),
                         BANNER + b"Error: ZIP file(s) T/*.ZIP not found.\n"
                         b"Error: the directory T/LOCKED/ cannot be read: Permission denied\n")


class PlainTree(TreeCase):
    """What a tree run is on either system: no links, no other users."""

    def test_the_walk_and_its_names_on_this_system(self):
        for name in ["r/b.zip", "r/a.zip", "r/B2/y.zip", "r/B2/in/w.zip", "r/c/x.zip", "r/.hid/z.zip"]:
            self.zip_at(name, MEMBERS, comment=b"old")
        sep = "\\" if WINDOWS else "/"
        shown = [b"R" + sep.encode() + s.replace(b"/", sep.encode())
                 for s in [b"A.ZIP", b"B.ZIP", b"B2/Y.ZIP", b"B2/IN/W.ZIP", b"C/X.ZIP"]]
        self.assertEqual(self.welpo("-R", "r" + sep, "/r"),
                         BANNER + REMOVE + b"".join(b"\nRemoving comment from " + s + b"\r" for s in shown) + READY)
        self.assert_reads(self.path("r", "B2", "in", "w.zip"), MEMBERS, b"")
        self.assert_reads(self.path("r", ".hid", "z.zip"), MEMBERS, b"old")
        objects = json_lines(self.welpo("--json", "-R", "-l", "r" + sep))
        self.assertEqual([o["path"] for o in objects[:-1]],
                         [sep.join(["r", *p.split("/")]) for p in ["a.zip", "b.zip", "B2/y.zip", "B2/in/w.zip", "c/x.zip"]])


class Listing(TreeCase):
    def test_every_argument_is_a_mask_searched_in_turn(self):
        self.zip_at("a.zip", MEMBERS, comment=b"one")
        self.zip_at("b.zip", MEMBERS, comment=b"two")
        self.zip_at("sub/a.zip", MEMBERS, comment=b"three")
        sep = "\\" if WINDOWS else "/"
        self.assertEqual(self.welpo("-l", "b", "none", "sub" + sep + "a", "a", status=1),
                         BANNER + b"\nComment of B.ZIP:\n  two\n"
                         b"Error: ZIP file(s) NONE.ZIP not found.\n"
                         b"\nComment of SUB" + sep.encode() + b"A.ZIP:\n  three\n"
                         b"\nComment of A.ZIP:\n  one\n" + READY)
        self.assertEqual(self.welpo("-l", "x", "y", status=2),
                         BANNER + b"Error: ZIP file(s) X.ZIP not found.\nError: ZIP file(s) Y.ZIP not found.\n")
        objects = json_lines(self.welpo("--json", "-l", "none", "a", status=1))
        self.assertEqual(objects[0], {"type": "error", "kind": "archives_not_found", "mask": "none",
                                      "message": "Error: ZIP file(s) NONE.ZIP not found.", "status": 1})
        self.assertEqual([o["type"] for o in objects], ["error", "archive", "summary"])


if __name__ == "__main__":
    unittest.main()
