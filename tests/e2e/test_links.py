"""Symbolic links in a directory that another user may write: a link is
followed only to a file of the link's own owner, or where the link is the
runner's own, and only the very link that was looked at, so a link put in
its place while welpo opens it leads nowhere either. Made-up owners need
root, as the case they guard against does."""

import os
import unittest

from welpo_e2e import BANNER, WINDOWS, WelpoCase
from welpo_runs import Traced, command, needs_strace, read_quietly, run_env

RUNNER, STRANGER, VICTIM = 0, 4401, 4402
MEMBERS = {"m.txt": b"member " * 50}
ADDED = BANNER + b"Comment file: NOTE.TXT \n"
FOREIGN = b", a link to a file of another owner\r"
LISTED = b", a link to a file of another owner\n"  # a listing's skip line is a line of its own

as_root = unittest.skipUnless(not WINDOWS and os.geteuid() == 0, "POSIX only, needs root for made-up owners")


def state(p):
    st = os.stat(p)
    return (read_quietly(p), st.st_size, st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)


@as_root
class LinksOfOtherOwners(WelpoCase):
    def setUp(self):
        super().setUp()
        self.write("note.txt", b"new\n")
        # A directory the stranger may write, holding links to archives
        # elsewhere: whose link it is and whose file decide.
        os.mkdir(self.path("u"))
        os.chown(self.path("u"), STRANGER, STRANGER)
        self.targets = {}
        for link, target, link_owner, target_owner in [
                ("a_own.zip", "stranger.zip", STRANGER, STRANGER),
                ("b_root.zip", "root.zip", STRANGER, RUNNER),
                ("c_other.zip", "victim.zip", STRANGER, VICTIM),
                ("d_runner.zip", "victim2.zip", RUNNER, VICTIM)]:
            p = self.pyzip(target, MEMBERS, comment=b"old")
            os.chown(p, target_owner, target_owner)
            os.chmod(p, 0o600)
            os.symlink(os.path.join("..", target), self.path("u", link))
            os.lchown(self.path("u", link), link_owner, link_owner)
            self.set_times(p)
            self.targets[link] = p
        self.before = {link: state(p) for link, p in self.targets.items()}

    def assert_untouched(self, *links):
        for link in links:
            self.assertEqual(state(self.targets[link]), self.before[link], link)

    def test_each_run_refuses_the_same_links(self):
        lines = {
            "update": (ADDED + b"\nAdding comment to U/A_OWN.ZIP\r\nAdding comment to U/B_ROOT.ZIP\r"
                       b"Skiped U/B_ROOT.ZIP" + FOREIGN + b"\nAdding comment to U/C_OTHER.ZIP\r"
                       b"Skiped U/C_OTHER.ZIP" + FOREIGN + b"\nAdding comment to U/D_RUNNER.ZIP\r\nReady\n"),
            "quiet": (b"\nAdding comment to U/B_ROOT.ZIP\rSkiped U/B_ROOT.ZIP" + FOREIGN +
                      b"\nAdding comment to U/C_OTHER.ZIP\rSkiped U/C_OTHER.ZIP" + FOREIGN + b"\n"),
            "list": (BANNER + b"\nComment of U/A_OWN.ZIP:\n  old\n\nComment of U/B_ROOT.ZIP:\n"
                     b"Skiped U/B_ROOT.ZIP" + LISTED + b"\nComment of U/C_OTHER.ZIP:\n"
                     b"Skiped U/C_OTHER.ZIP" + LISTED + b"\nComment of U/D_RUNNER.ZIP:\n  old\n\nReady\n"),
        }
        for mode, args in [("dry", ["-n", "u/", "note.txt"]), ("list", ["-l", "u/"]),
                           ("quiet", ["-q", "u/", "note.txt"]), ("update", ["u/", "note.txt"])]:
            with self.subTest(mode):
                out = self.welpo(*args, status=1)
                dry = BANNER + b"Dry run: no archive is changed\n" + lines["update"][len(BANNER):]
                self.assertEqual(out, lines.get(mode, dry))
                # Refused links: nothing read through them moved, the
                # change time included; the others were updated only by
                # the real runs.
                self.assert_untouched("b_root.zip", "c_other.zip")
                if mode in ("dry", "list"):
                    self.assert_untouched("a_own.zip", "d_runner.zip")
        for link in ("a_own.zip", "d_runner.zip"):
            self.assert_times_kept(self.targets[link])
            self.assert_reads(self.targets[link], MEMBERS, b"\rnew\n")

    def test_json_names_the_reason(self):
        out = self.welpo("--json", "u/c_other.zip", "note.txt", status=1)
        self.assertEqual(out.splitlines()[0],
                         b'{"type":"archive","path":"u/c_other.zip","outcome":"skipped",'
                         b'"reason":"a link to a file of another owner","status":1}')
        self.assert_untouched("c_other.zip")

    @needs_strace
    def test_a_link_put_in_place_while_it_is_opened_is_not_followed(self):
        # The victim's own link to one of its archives passes; the stranger
        # swaps in a link of its own to another of the victim's archives
        # right after welpo looked at the first. Whose link led to the file
        # opened is what counts: the stranger's.
        self.pyzip("v_meant.zip", MEMBERS, comment=b"old")
        self.pyzip("v_secret.zip", MEMBERS, comment=b"old")
        for name in ("v_meant.zip", "v_secret.zip"):
            os.chown(self.path(name), VICTIM, VICTIM)
            self.set_times(self.path(name))
        os.mkdir(self.path("w"))
        os.chown(self.path("w"), STRANGER, STRANGER)
        os.symlink("../v_meant.zip", self.path("w", "x.zip"))
        os.lchown(self.path("w", "x.zip"), VICTIM, VICTIM)
        os.symlink("../v_secret.zip", self.path("w", "swap"))
        os.lchown(self.path("w", "swap"), STRANGER, STRANGER)
        before = {n: state(self.path(n)) for n in ("v_meant.zip", "v_secret.zip")}
        # strace holds every look at the entry by its name (-P matches the
        # name as welpo passes it) for a second after it: the test acts
        # right after the look at the link before its open.
        proc = Traced(self, command("w/", "note.txt"), self.dir, "-P", "x.zip", "-e", "trace=newfstatat",
                      "-e", "inject=newfstatat:delay_exit=1000000")
        proc.wait_for(r'^\d+ +newfstatat\(\d+<[^>]*/w>, "x\.zip", \{st_mode=S_IFLNK.*AT_SYMLINK_NOFOLLOW\) = 0 \(DELAYED\)$')
        os.rename(self.path("w", "swap"), self.path("w", "x.zip"))
        status, out, err = proc.finish()
        self.assertEqual((status, err), (1, b""))
        self.assertEqual(out, ADDED + b"\nAdding comment to W/X.ZIP\rSkiped W/X.ZIP" + FOREIGN + b"\nReady\n")
        for name, was in before.items():
            self.assertEqual(state(self.path(name)), was, name)
