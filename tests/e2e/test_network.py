"""Archives on a real network file system: a folder served by an OpenSSH
server on this machine and mounted over sshfs, as a user reaches a share
on another one. SFTP keeps times in whole seconds, has no locks (flock
stays in this machine's kernel) and sends every change as a request."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from welpo_e2e import BANNER, PREFIX, WELPO, WINDOWS, WelpoCase, env_without_cmnt
from welpo_runs import ADDED, NOTE, Traced, command, needs_strace

SSHD = "/usr/sbin/sshd"
MEMBERS = {"readme.txt": b"hello world\n" * 50, "data.bin": bytes(range(256)) * 40}
START_SECONDS = 10


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(ready, proc, seconds):
    """True once ready() holds; False when `proc` ends or time runs out."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ready():
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return ready()


def _listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


@unittest.skipIf(WINDOWS, "POSIX only: sshfs")
class OverSshfs(WelpoCase):
    @classmethod
    def setUpClass(cls):
        missing = [what for what, ok in (
            ("root", os.geteuid() == 0), ("/dev/fuse", os.path.exists("/dev/fuse")),
            (SSHD, os.access(SSHD, os.X_OK)), ("sshfs", shutil.which("sshfs")),
            ("ssh-keygen", shutil.which("ssh-keygen")), ("fusermount3", shutil.which("fusermount3")),
        ) if not ok]
        if missing:
            raise unittest.SkipTest("needs " + ", ".join(missing))
        cls.top = tempfile.mkdtemp(prefix="welpo-sshfs-")
        cls.addClassCleanup(shutil.rmtree, cls.top, ignore_errors=True)
        cls.share = os.path.join(cls.top, "share")   # what the server serves
        cls.mnt = os.path.join(cls.top, "mnt")       # where this side sees it
        os.mkdir(cls.share)
        os.mkdir(cls.mnt)
        cls._start_sshd()
        cls._mount()

    @classmethod
    def _start_sshd(cls):
        top = cls.top
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(top, key)],
                           check=True, stdin=subprocess.DEVNULL, capture_output=True)
        shutil.copy(os.path.join(top, "user_key.pub"), os.path.join(top, "authorized_keys"))
        os.chmod(os.path.join(top, "authorized_keys"), 0o600)
        cls.port = _free_port()
        # A server for this test alone: loopback, its own host key, the one
        # key made above, no passwords. The folder lies under the world-
        # writable /tmp, which StrictModes would refuse for the key file.
        config = os.path.join(top, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                f"Port {cls.port}", "ListenAddress 127.0.0.1",
                f"HostKey {top}/host_key", f"PidFile {top}/sshd.pid",
                f"AuthorizedKeysFile {top}/authorized_keys", "StrictModes no",
                "PermitRootLogin prohibit-password", "PubkeyAuthentication yes",
                "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no",
                "Subsystem sftp internal-sftp", "LogLevel ERROR", ""]))
        # sshd needs its privilege separation folder, which its service
        # makes at boot; a machine that never started it lacks it.
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
            cls.addClassCleanup(shutil.rmtree, "/run/sshd", ignore_errors=True)
        cls.sshd_log = os.path.join(top, "sshd.log")
        with open(cls.sshd_log, "wb") as log:
            cls.sshd = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=log)
        cls.addClassCleanup(cls._stop, cls.sshd)
        if not _wait_for(lambda: _listening(cls.port), cls.sshd, START_SECONDS):
            raise unittest.SkipTest(f"sshd did not start: {cls._log_tail(cls.sshd_log)}")

    @classmethod
    def _mount(cls):
        cls.sshfs_log = os.path.join(cls.top, "sshfs.log")
        opts = ",".join([f"IdentityFile={cls.top}/user_key", "UserKnownHostsFile=/dev/null",
                         "StrictHostKeyChecking=no", "BatchMode=yes", "LogLevel=ERROR", f"port={cls.port}"])
        with open(cls.sshfs_log, "wb") as log:
            cls.sshfs = subprocess.Popen(
                ["sshfs", "-f", "-F", "/dev/null", "-o", opts, f"root@127.0.0.1:{cls.share}", cls.mnt],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        cls.addClassCleanup(cls._unmount)
        if not _wait_for(lambda: os.path.ismount(cls.mnt), cls.sshfs, START_SECONDS):
            raise unittest.SkipTest(f"sshfs did not mount: {cls._log_tail(cls.sshfs_log)}")

    @classmethod
    def _unmount(cls):
        if os.path.ismount(cls.mnt):
            subprocess.run(["fusermount3", "-u", cls.mnt], capture_output=True)
        cls._stop(cls.sshfs)
        if os.path.ismount(cls.mnt):
            subprocess.run(["fusermount3", "-u", "-z", cls.mnt], capture_output=True)

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=START_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    @staticmethod
    def _log_tail(path):
        with open(path, "rb") as f:
            return f.read()[-300:].decode(errors="replace").strip() or "no message"

    def setUp(self):
        super().setUp()
        # Each test has a folder of its own in the share: made and checked
        # on the server's side, updated by welpo through the mount.
        name = self.id().rsplit(".", 1)[-1]
        self.dir = os.path.join(self.share, name)
        os.mkdir(self.dir)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.remote = os.path.join(self.mnt, name)

    def make_archives(self):
        made = [
            self.pyzip("a.zip", MEMBERS),
            self.infozip("b.zip", MEMBERS),
            self.pyzip("c.zip", MEMBERS, comment=b"an older comment"),
            self.infozip("d.zip", MEMBERS, comment=b"zip -z comment\n" * 40),
        ]
        for p in made:
            self.set_times(p)
        return sorted(os.path.basename(p) for p in made)

    def assert_mtime_kept(self, p):
        """SFTP sets whole seconds: a time not later than the saved one and
        less than 2 s before it counts as kept."""
        saved = self.saved_mtime[p]
        now = os.stat(p).st_mtime_ns
        self.assertLessEqual(now, saved, p)
        self.assertGreater(now, saved - 2_000_000_000, p)

    def check_all(self, names, comment):
        for name in names:
            with self.subTest(name):
                p = self.path(name)
                self.assert_reads(p, MEMBERS, comment)
                self.assert_mtime_kept(p)

    def test_adds_then_removes_over_sshfs(self):
        names = self.make_archives()
        self.saved_mtime = {self.path(n): os.stat(self.path(n)).st_mtime_ns for n in names}
        self.write("note.txt", b"First line\nSecond line\n")
        out = self.welpo("*.zip", "note.txt", cwd=self.remote)
        self.assertEqual(out, BANNER + b"Comment file: NOTE.TXT \n" + b"".join(
            b"\nAdding comment to " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
        self.check_all(names, b"\rFirst line\n\rSecond line\n")

        out = self.welpo("*.zip", "/r", cwd=self.remote)
        self.assertEqual(out, BANNER + b"Remove comment mode\n" + b"".join(
            b"\nRemoving comment from " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
        self.check_all(names, b"")

    def test_two_runs_at_once_leave_every_archive_whole(self):
        """Two runs over the same archives, one growing the comment and one
        shrinking it: each archive ends with one of the two, readable."""
        names = self.make_archives()
        self.saved_mtime = {self.path(n): os.stat(self.path(n)).st_mtime_ns for n in names}
        self.write("short.txt", b"Short\n")
        self.write("long.txt", b"A much longer comment line\n" * 20)
        comments = {b"\rShort\n", b"\rA much longer comment line\n" * 20}
        for round_ in range(3):
            runs = [subprocess.Popen([*PREFIX, WELPO, "*.zip", note], cwd=self.remote, env=env_without_cmnt(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for note in ("short.txt", "long.txt")]
            for proc, note in zip(runs, ("SHORT.TXT", "LONG.TXT")):
                out, err = proc.communicate(timeout=60)
                with self.subTest(round=round_, note=note):
                    self.assertEqual((proc.returncode, err), (0, b""))
                    self.assertEqual(out, BANNER + b"Comment file: " + note.encode() + b" \n" + b"".join(
                        b"\nAdding comment to " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
            for name in names:
                with self.subTest(round=round_, archive=name):
                    p = self.path(name)
                    with open(p, "rb") as f:
                        data = f.read()
                    comment = next((c for c in comments if data.endswith(c)), None)
                    self.assertIsNotNone(comment, data[-80:])
                    self.assert_reads(p, MEMBERS, comment)
                    self.assert_mtime_kept(p)

    @needs_strace
    def test_archives_listed_with_one_placeholder_inode_are_updated_at_once(self):
        """sshfs lists every entry with the same placeholder inode: told
        apart by what their open files say, the archives still go many at a
        time. The first one's flush is held; the others go on meanwhile."""
        names = [f"a{i:02d}.zip" for i in range(40)]
        for name in names:
            self.pyzip(name, MEMBERS)
        with open(os.path.join(self.dir, "note.txt"), "wb") as f:
            f.write(NOTE)
        self.assertEqual(len({e.inode() for e in os.scandir(self.remote) if e.name.endswith(".zip")}), 1)
        held = os.path.join(self.remote, names[0])
        proc = Traced(self, command("*.zip", "note.txt"), self.remote, "-P", held,
                      "-e", "trace=fdatasync", "-e", "inject=fdatasync:delay_enter=6000000")
        flush = r"^\d+ +fdatasync\("
        proc.wait_for(flush)

        def others_updated():
            return sum(self.read_share(n).endswith(b"\rnew\n") for n in names[1:])
        # More than one batch of the first level, all while the first is held:
        # its flush has not returned yet.
        deadline = time.monotonic() + 5
        while others_updated() < 20:
            self.assertLess(time.monotonic(), deadline, "other archives updated meanwhile")
            time.sleep(0.05)
        proc._read(0)
        self.assertNotRegex(proc.text, r"fdatasync\(.*\) += |resumed>.* = ")
        status, out, err = proc.finish()
        self.assertEqual(out, ADDED + b"".join(
            b"\nAdding comment to " + n.upper().encode() + b"\r" for n in names) + b"\nReady\n")
        self.assertEqual((status, err), (0, b""))
        for name in names:
            with self.subTest(name):
                self.assert_reads(self.path(name), MEMBERS, b"\rnew\n")

    def read_share(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

if __name__ == "__main__":
    unittest.main()
