"""The bash completion the Linux packages install: sourced into bash with
bash-completion's own library, as bash loads it, then asked to complete
command lines in a directory of archives."""

import os
import subprocess
import tempfile
import unittest

from welpo_e2e import WINDOWS

SOURCE = os.environ.get("WELPO_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
COMPLETION = os.path.join(SOURCE, "packaging", "welpo.bash-completion")
LIBRARY = "/usr/share/bash-completion/bash_completion"
OPTIONS = ["-n", "--dry-run", "-l", "--list", "-q", "--quiet", "--json",
           "-h", "--help", "--version", "--"]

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
            ("welpo -", OPTIONS),
            # Only the comment file can be standard input.
            ("welpo a.zip -", OPTIONS + ["-"]),
            # After "--" every word is an argument, never an option.
            ("welpo -- --d", []),
            # The mask: archives of any case, and directories.
            ("welpo ", ["B.ZIP", "a.zip", "c.Zip", "sub"]),
            # The options are not counted among the arguments.
            ("welpo -n --json a.zip ", files + ["-"]),
            ("welpo -q a.zip no", ["note.txt"]),
            ("welpo -- -n ", files + ["-"]),
            ("welpo a.zip note.txt ", []),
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
