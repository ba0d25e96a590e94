"""Archives made by real tools get the comment or lose it, and stay whole."""

import datetime
import os
import time
import unittest
import zipfile

from welpo_e2e import BANNER, WINDOWS, WelpoCase, env_without_cmnt, read_bytes

MEMBERS = {"readme.txt": b"hello world\n" * 50, "data.bin": bytes(range(256)) * 40}


def datum_now():
    return time.strftime("%a %d %b %Y", time.localtime()).encode()


class Comments(WelpoCase):
    def make_archives(self):
        """Archives without a comment, with a short one and with a long one."""
        made = [
            self.pyzip("py_plain.zip", MEMBERS),
            self.pyzip("py_short.zip", MEMBERS, comment=b"short"),
            self.pyzip("py_long.zip", MEMBERS, comment=b"L" * 3000),
            self.pyzip("py_zip64.zip", MEMBERS, zip64=True),
            self.infozip("iz_plain.zip", MEMBERS),
            self.infozip("iz_comment.zip", MEMBERS, comment=b"zip -z comment\n" * 100),
        ]
        for p in made:
            self.set_times(p)
        return sorted(os.path.basename(p) for p in made)

    def check_all(self, names, comment):
        for name in names:
            with self.subTest(name):
                p = self.path(name)
                self.assert_times_kept(p)
                self.assert_reads(p, MEMBERS, comment)
                self.assertTrue(self.read(name).endswith(comment))

    def test_comment_files_reach_every_archive(self):
        cases = [
            ("crlf", b"First line\r\nSecond line\r\n", b"\rFirst line\n\rSecond line\n"),
            ("lf", b"First line\nSecond line\n", b"\rFirst line\n\rSecond line\n"),
            ("stamp", b"Made on ddd-dd-mmm-jjjj\n", b"\rMade on " + datum_now() + b"\n"),
            ("empty", b"", b""),
        ]
        for what, text, comment in cases:
            with self.subTest(what):
                names = self.make_archives()
                self.write("note.txt", text)
                out = self.welpo("*.zip", "note.txt")
                self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n" + b"".join(
                    b"\nAdding comment to " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
                self.check_all(names, comment)

    def test_stamp_is_the_local_date_in_english_whatever_the_locale(self):
        """UTC+14 and UTC-12 are always on different dates, so TZ must count."""
        days = "Mon Tue Wed Thu Fri Sat Sun".split()
        months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()

        def stamp(offset_hours):
            t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=offset_hours)
            return f"{days[t.weekday()]} {t.day:02d} {months[t.month - 1]} {t.year:04d}".encode()

        self.pyzip("a.zip", MEMBERS)
        self.write("note.txt", b"ddd-dd-mmm-jjjj")
        for tz, offset in (("XYZ-14", 14), ("XYZ+12", -12)):
            with self.subTest(tz):
                before = stamp(offset)
                self.welpo("a", "note.txt", env=env_without_cmnt(TZ=tz, LC_ALL="de_DE.UTF-8", LANG="de_DE.UTF-8"))
                with zipfile.ZipFile(self.path("a.zip")) as z:
                    self.assertIn(z.comment, (b"\r" + before, b"\r" + stamp(offset)))

    def test_remove_mode_takes_every_comment_out(self):
        names = self.make_archives()
        out = self.welpo("/r", env=env_without_cmnt(CMNT="unused"))
        self.assertEqual(out, BANNER + b"Remove comment mode\n" + b"".join(
            b"\nRemoving comment from " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
        self.check_all(names, b"")

    def test_longest_comment_file_fits(self):
        names = self.make_archives()
        self.write("note.txt", b"\n" * 2000)
        self.welpo("*", "note.txt")
        self.check_all(names, b"\r\n" * 2000)


class Refusals(WelpoCase):
    def test_what_is_no_archive_is_left_exactly_as_it_was(self):
        zipped = self.pyzip("a_good.zip", MEMBERS)
        trailing = self.write("b_trailing.zip", read_bytes(zipped) + b"junk")
        self.write("c_text.zip", b"not an archive at all")
        self.write("d_empty.zip", b"")
        inner = read_bytes(self.pyzip("inner.zip", {"x": b"y"}))
        nested = self.pyzip("e_nested.zip", MEMBERS, comment=inner)
        before = {n: self.read(n) for n in ("b_trailing.zip", "c_text.zip", "d_empty.zip", "e_nested.zip")}
        for n in before:
            self.set_times(self.path(n))
        if not WINDOWS:  # Windows has no FIFOs; Wine shows one as a plain file
            os.mkfifo(self.path("f_fifo.zip"))
        os.mkdir(self.path("g_dir.zip"))
        os.symlink("missing.zip", self.path("h_dangling.zip"))
        os.symlink("a_good.zip", self.path("i_link.zip"))
        self.write("note.txt", b"new\n")

        out = self.welpo("?_*", "note.txt", timeout=20, status=1)
        self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n"
                         b"\nAdding comment to A_GOOD.ZIP\r"
                         b"\nAdding comment to B_TRAILING.ZIP\rSkiped B_TRAILING.ZIP, is this a ZIP file ?\r"
                         b"\nAdding comment to C_TEXT.ZIP\rSkiped C_TEXT.ZIP, is this a ZIP file ?\r"
                         b"\nAdding comment to D_EMPTY.ZIP\rSkiped D_EMPTY.ZIP, is this a ZIP file ?\r"
                         b"\nAdding comment to E_NESTED.ZIP\rSkiped E_NESTED.ZIP, is this a ZIP file ?\r"
                         b"\nAdding comment to I_LINK.ZIP\r"
                         b"\nReady\n")
        for n, data in before.items():
            with self.subTest(n):
                self.assert_times_kept(self.path(n))
                self.assertEqual(self.read(n), data)
        # The link's target was updated twice, through its name and the link's.
        self.assert_reads(zipped, MEMBERS, b"\rnew\n")

    def test_an_archive_as_the_comment_file_is_refused_and_stays_whole(self):
        # What an unquoted *.zip hands over: an archive of either tool as the
        # comment file. The text rules cut it at its first zero byte, yet it
        # is refused, and every archive stays as it was.
        self.pyzip("a.zip", MEMBERS)
        self.infozip("b.zip", {"b.txt": b"small\n"})
        names = ("a.zip", "b.zip")
        before = {n: (self.read(n), os.stat(self.path(n)).st_mtime_ns) for n in names}
        for args in (["a", "b.zip"], ["*", "a.zip"], ["a.zip", "b.zip", "c.zip"]):
            with self.subTest(args):
                out = self.welpo(*args, status=2)
                shown = args[1].upper().encode()
                if len(args) > 2 and not WINDOWS:
                    # Where the shell expands masks, a third argument is refused first.
                    self.assertEqual(out, BANNER + b"Error: more than two arguments: quote a mask "
                                     b"that holds * or ? (welpo '*.zip' note.txt)\n")
                else:
                    self.assertEqual(out, BANNER + b"Error: Commentfile " + shown +
                                     b" holds a ZIP end record signature\n")
                for n, kept in before.items():
                    self.assertEqual((self.read(n), os.stat(self.path(n)).st_mtime_ns), kept, n)
        self.assert_reads(self.path("a.zip"), MEMBERS, b"")
        self.assert_reads(self.path("b.zip"), {"b.txt": b"small\n"}, b"")

    def test_archives_found_by_their_whole_name_get_the_comment(self):
        self.write("note.txt", b"hello\n")
        for name in ("my-release-2024.zip", "release-2023.zip", "abcdefgh.zip"):
            self.pyzip(name, {"x.txt": b"x"})
        self.welpo("my-release-2024.zip", "note.txt")
        self.welpo("release-*", "note.txt")
        self.welpo("abcdefghij", "note.txt", status=2)
        for name in ("my-release-2024.zip", "release-2023.zip"):
            self.assert_reads(self.path(name), {"x.txt": b"x"}, b"\rhello\n")
        self.assert_reads(self.path("abcdefgh.zip"), {"x.txt": b"x"}, b"")

    def test_record_past_four_gib_in_a_sparse_file(self):
        p = self.path("big.zip")
        inner = read_bytes(self.pyzip("inner.zip", {"x": b"y"}))
        with open(p, "wb") as f:
            f.truncate(5 << 30)
            f.seek(5 << 30)
            f.write(inner)
        self.set_times(p)
        self.write("note.txt", b"far\n")
        self.welpo("big", "note.txt")
        self.assert_times_kept(p)
        self.assertEqual(os.path.getsize(p), (5 << 30) + len(inner) + 5)
        with open(p, "rb") as f:
            f.seek(5 << 30)
            self.assertEqual(f.read(), inner[:-2] + b"\x05\x00\rfar\n")


if __name__ == "__main__":
    unittest.main()
