"""The bash completion the Linux packages install: sourced into bash with
bash-completion's own library, as bash loads it, then asked to complete
command lines in a directory of archives. It and the man page's synopsis
must name exactly the options that welpo --help lists."""

import os
import re
import subprocess
import tempfile
import unittest

from welpo_e2e import PREFIX, WELPO, WINDOWS

SOURCE = os.environ.get("WELPO_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
COMPLETION = os.path.join(SOURCE, "packaging", "welpo.bash-completion")
MANUAL = os.path.join(SOURCE, "man", "welpo.1")
LIBRARY = "/usr/share/bash-completion/bash_completion"
# Read where they stand, as one of the two arguments, or ending the
# options: every other option is taken out wherever it stands.
IN_PLACE = {"-h", "--help", "--version", "--"}


def listed_options():
    """The option names welpo --help lists, in its order: each line after
    "Options:" is the names, then two blanks or more, then the help."""
    out = subprocess.run([*PREFIX, WELPO, "--help"], capture_output=True, timeout=60,
                         stdin=subprocess.DEVNULL).stdout.decode()
    names = []
    for line in out.split("Options:", 1)[1].strip("\r\n").splitlines():
        names += re.split(r"\s{2,}", line.strip(), maxsplit=1)[0].split(", ")
    return names


def synopsis_options(manual):
    """The options the man page's SYNOPSIS names ("\\-" is a dash there)."""
    synopsis = manual.split(".SH SYNOPSIS", 1)[1].split("\n.SH", 1)[0]
    words = re.findall(r"\\-\\-(?:[A-Za-z](?:[A-Za-z]|\\-)*)?|\\-[A-Za-z]\b", synopsis)
    return {w.replace("\\-", "-") for w in words}


class OptionsAgree(unittest.TestCase):
    def test_the_man_page_synopsis_names_every_option_and_no_other(self):
        options = listed_options()
        self.assertIn("--dry-run", options)  # the parse itself works
        with open(MANUAL, encoding="utf-8") as f:
            self.assertEqual(synopsis_options(f.read()), set(options))

    def test_the_completion_lists_every_option_and_no_other(self):
        options = listed_options()
        with open(COMPLETION, encoding="utf-8") as f:
            script = f.read()
        offered = re.search(r"local options=\(([^)]*)\)", script).group(1).split()
        self.assertEqual(sorted(offered), sorted(options))
        # The ones it passes over when it counts the arguments.
        skipped = set()
        for pattern in re.findall(r"^\s*(-[^)]*)\)\s*(?:list=1;\s*)?continue", script, re.M):
            skipped |= {w.strip() for w in pattern.split("|")}
        self.assertEqual(skipped, set(options) - IN_PLACE)

# Completes $LINE (whose last word is the one being completed, "" after a
# blank) as bash would on a Tab at its end, and prints one word a line.
COMPLETE = r'''
source "$LIBRARY" && source "$COMPLETION" || exit 9
read -ra COMP_WORDS <<<"$LINE"
[[ $LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$LINE COMP_POINT=${#LINE}
_welpo welpo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for word in "${COMPREPLY[@]}"; do printf '%s\n' "$word"; done
'''


@unittest.skipIf(WINDOWS, "the bash completion ships in the Linux packages only")
@unittest.skipUnless(os.path.exists(LIBRARY), f"bash-completion is not installed ({LIBRARY})")
class BashCompletion(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        for name in ("a.zip", "B.ZIP", "c.Zip", "note.txt"):
            open(os.path.join(self.dir, name), "wb").close()
        os.mkdir(os.path.join(self.dir, "sub"))

    @classmethod
    def setUpClass(cls):
        cls.options = listed_options()

    def complete(self, line):
        proc = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c", COMPLETE], cwd=self.dir, capture_output=True,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
                 "LINE": line, "LIBRARY": LIBRARY, "COMPLETION": COMPLETION},
            stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), line)
        return sorted(proc.stdout.decode().split("\n")[:-1])

    def test_completes_options_and_file_names(self):
        files = ["B.ZIP", "a.zip", "c.Zip", "note.txt", "sub"]
        cases = [
            ("welpo --d", ["--dry-run"]),
            ("welpo --j", ["--json"]),
            ("welpo a.zip --q", ["--quiet"]),
            ("welpo -", self.options),
            ("welpo --re", ["--recursive"]),
            # Only the comment file can be standard input.
            ("welpo a.zip -", self.options + ["-"]),
            # After "--" every word is an argument, never an option.
            ("welpo -- --d", []),
            # The mask: archives of any case, and directories.
            ("welpo ", ["B.ZIP", "a.zip", "c.Zip", "sub"]),
            # The options are not counted among the arguments.
            ("welpo -n --json a.zip ", files + ["-"]),
            ("welpo -q a.zip no", ["note.txt"]),
            ("welpo -- -n ", files + ["-"]),
            ("welpo a.zip note.txt ", []),
            ("welpo -R --verbatim a.zip no", ["note.txt"]),
            # A listing takes every argument as a mask, never standard input.
            ("welpo -l a.zip ", ["B.ZIP", "a.zip", "c.Zip", "sub"]),
            ("welpo a.zip B.ZIP --list c", ["c.Zip"]),
            ("welpo -l a.zip -", self.options),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), sorted(want))

    def test_offers_the_switches_beside_absolute_paths(self):
        for line in ("welpo /", "welpo a.zip /"):
            with self.subTest(line=line):
                got = self.complete(line)
                self.assertIn("/r", got)
                self.assertIn("/?", got)
                self.assertIn("/tmp", got)
        self.assertEqual(self.complete("welpo /?"), ["/?"])


if __name__ == "__main__":
    unittest.main()
