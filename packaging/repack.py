#!/usr/bin/env python3
"""Re-packs a .tar.gz or .zip made by CPack so that its bytes follow from
what it holds and nothing else: members in name order, owned by root (0:0),
modes 0755 or 0644, every time SOURCE_DATE_EPOCH, no name or time in the
gzip header. In a .deb it sets the modes of the outer ar members only.

CPack's archive generators (CMake 3.25) honour SOURCE_DATE_EPOCH for the
times alone: they add members in the order the file system lists them, with
the builder's uid and gid, and a ZIP's DOS times in the builder's time zone.
Its .deb generator sorts, sets root and the time itself, and takes the
modes inside from the staged files (see staged_modes.cmake); but the ar
headers around control.tar.gz and data.tar.gz take the modes of its own
temporary files, which the builder's umask trims.

    repack.py PACKAGE...
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def normal_mode(is_dir, mode):
    return 0o755 if is_dir or mode & 0o111 else 0o644


def repack_tar_gz(path, epoch):
    with tarfile.open(path, "r:gz") as old:
        members = sorted(old.getmembers(), key=lambda m: m.name)
        data = {m.name: old.extractfile(m).read() for m in members if m.isfile()}
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.GNU_FORMAT) as new:
        for m in members:
            if not (m.isfile() or m.isdir()):
                sys.exit(f"repack.py: {path}: {m.name} is neither a file nor a directory")
            entry = tarfile.TarInfo(m.name)
            entry.type = m.type
            entry.mode = normal_mode(m.isdir(), m.mode)
            entry.uid = entry.gid = 0
            entry.uname = entry.gname = "root"
            entry.mtime = epoch
            content = data.get(m.name, b"")
            entry.size = len(content) if m.isfile() else 0
            new.addfile(entry, io.BytesIO(content) if m.isfile() else None)
    with open(path + ".new", "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=out, mtime=0) as gz:
            gz.write(tar_bytes.getvalue())
    os.replace(path + ".new", path)


def repack_zip(path, epoch):
    # DOS times have no zone: UTC, whatever TZ the builder has.
    date_time = time.gmtime(epoch)[:6]
    with zipfile.ZipFile(path) as old:
        members = sorted(old.infolist(), key=lambda i: i.filename)
        data = {i.filename: old.read(i) for i in members}
    with zipfile.ZipFile(path + ".new", "w") as new:
        for m in members:
            entry = zipfile.ZipInfo(m.filename, date_time)
            entry.create_system = 3  # Unix, so that the mode below is read
            is_dir = m.is_dir()
            kind = 0o040000 if is_dir else 0o100000
            entry.external_attr = (kind | normal_mode(is_dir, m.external_attr >> 16)) << 16
            if is_dir:
                entry.external_attr |= 0x10  # the MS-DOS directory bit
            else:
                entry.compress_type = zipfile.ZIP_DEFLATED
            new.writestr(entry, data[m.filename], compresslevel=9)
    os.replace(path + ".new", path)


def set_deb_member_modes(path):
    with open(path, "rb") as f:
        deb = bytearray(f.read())
    if deb[:8] != b"!<arch>\n":
        sys.exit(f"repack.py: {path}: not an ar archive")
    # Each member: a 60-byte header (name 16, time 12, uid 6, gid 6,
    # mode 8, size 10, magic 2), then its data, padded to an even length.
    at = 8
    while at < len(deb):
        if deb[at + 58:at + 60] != b"`\n":
            sys.exit(f"repack.py: {path}: damaged ar header at {at}")
        deb[at + 40:at + 48] = b"100644".ljust(8)
        size = int(deb[at + 48:at + 58])
        at += 60 + size + size % 2
    with open(path + ".new", "wb") as out:
        out.write(deb)
    os.replace(path + ".new", path)


def main(packages):
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    for path in packages:
        if path.endswith(".tar.gz"):
            repack_tar_gz(path, epoch)
        elif path.endswith(".zip"):
            repack_zip(path, epoch)
        elif path.endswith(".deb"):
            set_deb_member_modes(path)
        else:
            sys.exit(f"repack.py: {path}: not a .tar.gz, .zip or .deb")


if __name__ == "__main__":
    main(sys.argv[1:])
