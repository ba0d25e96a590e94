"""Writes fuzzer seeds made from real archives into the directory given.

Each seed is the fuzzer's input: a mode byte, the comment length (two bytes,
low first), the comment, then the file."""

import io
import os
import subprocess
import sys
import tempfile
import zipfile


def pyzip(members, comment=b"", zip64=False, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=compression) as z:
        for name, data in members.items():
            with z.open(name, "w", force_zip64=zip64) as f:
                f.write(data)
        z.comment = comment
    return buf.getvalue()


def infozip(members, comment=None):
    with tempfile.TemporaryDirectory() as d:
        for name, data in members.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        args = ["zip", "-q", "-X", "out.zip", *members]
        if comment is not None:
            args.insert(2, "-z")
        subprocess.run(args, cwd=d, check=True, input=comment, capture_output=True)
        with open(os.path.join(d, "out.zip"), "rb") as f:
            return f.read()


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    small = {"a.txt": b"alpha\n" * 20, "b.bin": bytes(range(256))}
    inner = pyzip({"in.txt": b"inner"}, compression=zipfile.ZIP_STORED)
    files = {
        "plain": pyzip(small),
        "comment": pyzip(small, comment=b"a short comment"),
        "long_comment": pyzip(small, comment=b"C" * 1500),
        "zip64": pyzip(small, zip64=True),
        "stored_inner": pyzip({"inner.zip": inner}, compression=zipfile.ZIP_STORED),
        "comment_is_zip": pyzip(small, comment=inner),
        "appended": inner + pyzip(small),
        "infozip": infozip(small),
        "infozip_comment": infozip(small, comment=b"zip -z\n"),
    }
    comments = [(0, b""), (0, b"\rnew comment\n"), (1, b"")]
    for name, data in files.items():
        for i, (mode, comment) in enumerate(comments):
            seed = bytes([mode, len(comment) & 0xFF, len(comment) >> 8]) + comment + data
            with open(os.path.join(out_dir, f"{name}_{i}"), "wb") as f:
                f.write(seed)


if __name__ == "__main__":
    main(sys.argv[1])
