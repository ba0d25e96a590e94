"""Sets an archive's comment the way Python users do today: zipfile in mode
'a', which rewrites the central directory on close.

usage: zipfile_append.py COMMENTFILE ARCHIVE|DIRECTORY
A directory's *.zip files are all updated by this one process."""

import os
import sys
import zipfile


def main(comment_file, target):
    with open(comment_file, "rb") as f:
        comment = f.read()
    if os.path.isdir(target):
        paths = sorted(os.path.join(target, n) for n in os.listdir(target) if n.endswith(".zip"))
    else:
        paths = [target]
    for p in paths:
        with zipfile.ZipFile(p, "a") as z:
            z.comment = comment


if __name__ == "__main__":
    main(*sys.argv[1:])
