"""The Windows manual's cmd examples, run as a user would type them: through
cmd under Wine, in a folder C:\\ARC-like of archives. An example that cmd or
welpo cannot run as written (quotes cmd keeps, a POSIX-only form) fails."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from welpo_e2e import PREFIX, TEST_TIMEOUT, WELPO, WINDOWS, env_without_cmnt

SOURCE = os.environ.get("WELPO_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
MANUAL = os.path.join(SOURCE, "man", "welpo-windows.1")
PROMPT = "C:\\ARC> "
# Options newer than some builds this suite may run against: an example that
# needs one is left out only where the program's --help does not offer it.
NEWER_OPTIONS = ("-R", "--recursive", "--verbatim")


def unroff(line):
    """The text groff prints for a line of the page's examples."""
    return line.replace("\\-", "-").replace("\\(dq", '"').replace("\\&", "").replace("\\e", "\\")


def cmd_blocks(page):
    """Each run of prompt lines in the page's unfilled blocks, as typed."""
    blocks, block, unfilled = [], [], False
    for line in page.splitlines():
        if line == ".nf":
            unfilled, block = True, []
        elif line == ".fi":
            unfilled = False
            if block:
                blocks.append(block)
        elif unfilled:
            text = unroff(line)
            if text.startswith(PROMPT):
                block.append(text[len(PROMPT):])
    return blocks


def wine_prefix():
    # As cmake/wine-run chooses it.
    return os.environ.get("WINEPREFIX") or os.path.join(
        os.environ.get("TMPDIR", "/tmp"), f"welpo-wine-{os.getuid()}")


def write_zip(path, comment=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("readme.txt", "hello\n")
        z.comment = comment


class ManualPageText(unittest.TestCase):
    def test_has_cmd_examples_and_no_posix_forms(self):
        with open(MANUAL, encoding="utf-8") as f:
            page = f.read()
        commands = [c for block in cmd_blocks(page) for c in block]
        self.assertGreaterEqual(len(commands), 10)
        for command in commands:
            with self.subTest(command=command):
                # cmd keeps single quotes as part of the word, and knows no
                # VAR=value prefix.
                self.assertNotIn("'", command)
                self.assertIsNone(re.match(r"[A-Z_]+=", command))
        for posix in ("flock", "fdatasync", "128 plus", "Ctrl+D"):
            self.assertNotIn(posix, page)


@unittest.skipUnless(WINDOWS, "the Windows manual's examples run through cmd under Wine")
class ManualCmdExamples(unittest.TestCase):
    def setUp(self):
        subprocess.run([*PREFIX, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TEST_TIMEOUT)
        drive_c = os.path.join(wine_prefix(), "drive_c")
        tmp = tempfile.TemporaryDirectory(dir=drive_c, prefix="manual-")
        self.addCleanup(tmp.cleanup)
        self.arc = os.path.join(tmp.name, "ARC")
        self.windows_arc = "C:\\" + os.path.basename(tmp.name) + "\\ARC"
        for name in ("a.zip", "B.ZIP", "release-1.0.zip", "releases/x.zip",
                     "releases/v2/app.zip"):
            write_zip(os.path.join(self.arc, *name.split("/")), b"old comment")
        with open(os.path.join(self.arc, "note.txt"), "wb") as f:
            f.write(b"Release notes, built ddd-dd-mmm-jjjj\r\nSee https://example.org/\r\n")
        # cmd finds a program in the current folder first, as a user who
        # unzipped the package there runs it.
        shutil.copy(WELPO, os.path.join(self.arc, "welpo.exe"))
        proc = subprocess.run([*PREFIX, WELPO, "--help"], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=TEST_TIMEOUT)
        self.offered = set(re.findall(r"--?[A-Za-z][A-Za-z-]*", proc.stdout.decode(errors="replace")))

    def test_every_cmd_example_runs_with_status_0(self):
        with open(MANUAL, encoding="utf-8") as f:
            blocks = cmd_blocks(f.read())
        for block in blocks:
            commands = []
            for command in block:
                lacking = [o for o in NEWER_OPTIONS if o in command.split() and o not in self.offered]
                if lacking:
                    with self.subTest(command=command):
                        self.skipTest(f"this welpo does not offer {' '.join(lacking)}")
                    continue
                commands.append(command.replace("C:\\ARC", self.windows_arc))
            self.run_block(commands)

    def run_block(self, commands):
        # One batch file for the block, so that a `set` holds for the lines
        # after it, as in one console window; each line's status is kept.
        script = ["@echo off"]
        for command in commands:
            script += [command, ">>status.txt echo %ERRORLEVEL%"]
        status_file = os.path.join(self.arc, "status.txt")
        if os.path.exists(status_file):
            os.remove(status_file)
        with open(os.path.join(self.arc, "examples.cmd"), "w", newline="\r\n") as f:
            f.write("\n".join(script) + "\n")
        proc = subprocess.run([*PREFIX, "cmd", "/c", "examples.cmd"], cwd=self.arc,
                              env=env_without_cmnt(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TEST_TIMEOUT)
        output = proc.stdout.decode(errors="replace")
        with open(status_file) as f:
            statuses = [int(s) for s in f.read().split()]
        self.assertEqual(len(statuses), len(commands), output)
        for command, status in zip(commands, statuses):
            with self.subTest(command=command):
                self.assertEqual(status, 0, output)
        self.assertNotIn("not found", output)
        self.assertNotIn("Error:", output)


if __name__ == "__main__":
    unittest.main()
