"""Archives that no one on this project wrote, made by several real tools,
updated in add mode and then in remove mode, and read back by every reader."""

import glob
import os
import shutil
import subprocess
import unittest
import zipfile

from welpo_e2e import BANNER, WelpoCase, env_without_cmnt, read_bytes

SEVEN_ZIP = shutil.which("7zz")
COMMENT_TEXT = b"Corpus run on ddd-dd-mmm-jjjj\r\nsecond line\r\n"


def members_of(path):
    with zipfile.ZipFile(path) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def system_archives(limit=24):
    """.jar and .whl files that Debian packages installed, each file once."""
    found = {}
    for listing in glob.glob("/var/lib/dpkg/info/*.list"):
        with open(listing, errors="surrogateescape") as f:
            for line in f:
                p = line.rstrip("\n")
                if not p.endswith((".jar", ".whl")):
                    continue
                real = os.path.realpath(p)
                if real not in found and os.path.isfile(real) and zipfile.is_zipfile(real):
                    found[real] = os.path.getsize(real)
    by_size = sorted(found, key=lambda p: (found[p], p))
    # The smallest and the largest, and an even spread between them.
    if len(by_size) <= limit:
        return by_size
    step = (len(by_size) - 1) / (limit - 1)
    return sorted({by_size[round(i * step)] for i in range(limit)})


class Corpus(WelpoCase):
    def setUp(self):
        super().setUp()
        self.corpus = self.path("corpus")
        os.mkdir(self.corpus)
        self.write("note.txt", COMMENT_TEXT)

    def readers_ok(self, path):
        """Every reader's verdict on the archive, by name."""
        ok = {}
        with zipfile.ZipFile(path) as z:
            ok["zipfile"] = z.testzip() is None
        ok["unzip"] = subprocess.run(["unzip", "-tqq", path], capture_output=True).returncode == 0
        if SEVEN_ZIP:
            ok["7zz"] = subprocess.run([SEVEN_ZIP, "t", path], capture_output=True).returncode == 0
        return ok

    def make_own_corpus(self):
        """Archives made here by real tools; returns each one's known members."""
        src = self.path("src")
        os.mkdir(src)
        payload = {"text.txt": b"line\n" * 500, "random.bin": os.urandom(5000), "empty": b""}
        for name, data in payload.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        files = sorted(payload)

        def run(*args, **kw):
            subprocess.run(args, cwd=src, check=True, capture_output=True, **kw)

        c = self.corpus
        run("zip", "-q", "-X", f"{c}/iz_plain.zip", *files)
        run("zip", "-q", "-X", "-z", f"{c}/iz_comment.zip", *files, input=b"made by zip -z\n" * 80)
        run("zip", "-q", "-X", "-0", f"{src}/inner.zip", *files)
        run("zip", "-q", "-X", "-0", f"{c}/iz_stored_inner.zip", "inner.zip", "text.txt")
        with open(os.path.join(src, "inner.zip"), "rb") as f:
            inner = f.read()
        os.remove(os.path.join(src, "inner.zip"))
        run("zip", "-q", "-X", f"{src}/stubbed.zip", *files)
        with open(f"{c}/iz_stub.zip", "wb") as out:
            out.write(b"#!/bin/sh\necho self-extracting stub\nexit 0\n" + b"\0" * 300)
            out.write(read_bytes(f"{src}/stubbed.zip"))
        run("zip", "-q", "-A", f"{c}/iz_stub.zip")

        with zipfile.ZipFile(f"{c}/py_zip64.zip", "w", zipfile.ZIP_DEFLATED) as z:
            for name in files:
                with z.open(name, "w", force_zip64=True) as f:
                    f.write(payload[name])
        fake = b"PK\x05\x06" + b"\0" * 16 + b"\x10\x00"  # claims 16 bytes of comment
        with zipfile.ZipFile(f"{c}/py_fake_record.zip", "w", zipfile.ZIP_DEFLATED) as z:
            for name in files:
                z.writestr(name, payload[name])
            z.comment = b"c" * 30000 + fake + b"c" * (60000 - 30000 - len(fake))

        if SEVEN_ZIP:
            run(SEVEN_ZIP, "a", "-tzip", "-bd", f"{c}/7z_deflate.zip", *files)
            run(SEVEN_ZIP, "a", "-tzip", "-bd", "-mx=0", f"{c}/7z_stored.zip", *files)
        known = {n: payload for n in os.listdir(c)}
        known["iz_stored_inner.zip"] = {"inner.zip": inner, "text.txt": payload["text.txt"]}
        return known

    def test_every_archive_survives_add_then_remove(self):
        before = self.make_own_corpus()
        # Our own archives must pass every reader afterwards; a system one
        # must pass each reader that accepted the original.
        verdicts = {n: {"zipfile": True, "unzip": True, "7zz": True} for n in before}
        for i, p in enumerate(system_archives()):
            name = f"sys{i:02d}_{os.path.basename(p)}.zip"
            shutil.copyfile(p, os.path.join(self.corpus, name))
            before[name] = members_of(os.path.join(self.corpus, name))
            verdicts[name] = self.readers_ok(os.path.join(self.corpus, name))
        names = sorted(before)
        self.assertGreater(len(names), 8)

        out = self.welpo("corpus/", "note.txt")
        self.assertNotIn(b"Skiped", out)
        self.assertTrue(out.endswith(b"\nReady\n"))
        with zipfile.ZipFile(os.path.join(self.corpus, names[0])) as z:
            comment = z.comment
        self.assertTrue(comment.startswith(b"\rCorpus run on ") and comment.endswith(b"\rsecond line\n"))
        self.check(names, before, verdicts, comment)

        out = self.welpo("corpus/", "/r")
        self.assertNotIn(b"Skiped", out)
        self.check(names, before, verdicts, b"")

    def check(self, names, before, verdicts, comment):
        for n in names:
            with self.subTest(n, comment=comment[:5]):
                p = os.path.join(self.corpus, n)
                self.assertEqual(members_of(p), before[n])
                with zipfile.ZipFile(p) as z:
                    self.assertEqual(z.comment, comment)
                self.assertTrue(read_bytes(p).endswith(comment))
                # A reader that accepted the original must accept the result.
                for reader, ok in self.readers_ok(p).items():
                    if verdicts[n][reader]:
                        self.assertTrue(ok, reader)

    @unittest.skipUnless(SEVEN_ZIP, "7zz is not installed")
    def test_seven_zip_reads_back_the_comment(self):
        self.make_own_corpus()
        self.welpo("corpus/7z_d*", "note.txt")
        listing = subprocess.run([SEVEN_ZIP, "l", os.path.join(self.corpus, "7z_deflate.zip")],
                                 capture_output=True, check=True).stdout
        self.assertIn(b"second line", listing)


if __name__ == "__main__":
    unittest.main()
