"""Reads tests/run_cases.txt, the table of whole runs that the unit tests
read too; the file says how it is written."""

import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "run_cases.txt")

_TOKEN = re.compile(rb' *(?:"((?:[^"\\]|\\.)*)"(?:\*(\d+))?|([^ "]+))')
_ESCAPE = re.compile(rb'\\(?:x([0-9a-fA-F]{2})|([nr\\"]))|(\\)')
_SIMPLE = {b"n": b"\n", b"r": b"\r", b"\\": b"\\", b'"': b'"'}


def _unescape(text):
    def one(m):
        if m.group(3):
            raise ValueError("unknown escape in " + repr(text))
        return bytes([int(m.group(1), 16)]) if m.group(1) else _SIMPLE[m.group(2)]
    return _ESCAPE.sub(one, text)


def _split(line):
    """The values of one logical line: (True, bytes) for a text, (False, name)."""
    values, pos = [], 0
    while line[pos:].strip(b" "):
        m = _TOKEN.match(line, pos)
        if not m:
            raise ValueError("cannot read " + repr(line[pos:]))
        if m.group(3) is not None:
            values.append((False, m.group(3).decode("ascii")))
        else:
            values.append((True, _unescape(m.group(1)) * int(m.group(2) or 1)))
        pos = m.end()
    return values


class Case:
    def __init__(self, title):
        self.title, self.args, self.env, self.only, self.out, self.status = title, [], {}, "", b"", None


class Group:
    def __init__(self, title):
        self.title, self.only, self.files, self.cases = title, "", [], []  # files: (kind, name, bytes)


def read(path=TABLE):
    """The groups of the table, in its order."""
    with open(path, "rb") as f:
        lines = f.read().splitlines()
    logical = []  # (number, text)
    for number, line in enumerate(lines, 1):
        if line.startswith(b"#"):
            continue
        if line.startswith(b" ") and logical:
            logical[-1] = (logical[-1][0], logical[-1][1] + line)
        else:
            logical.append((number, line))
    texts, groups = {}, []

    def resolve(value):
        quoted, text = value
        return text if quoted else texts[text]

    for number, line in logical:
        values = _split(line)
        if not values:
            continue
        try:
            key, rest = values[0][1], values[1:]
            joined = lambda vs: b"".join(resolve(v) for v in vs)
            if key == "text":
                texts[rest[0][1]] = joined(rest[1:])
            elif key == "group":
                groups.append(Group(resolve(rest[0]).decode()))
            elif key in ("dir", "zip"):
                groups[-1].files.append((key, joined(rest), b""))
            elif key == "file":
                groups[-1].files.append(("file", resolve(rest[0]), joined(rest[1:])))
            elif key == "case":
                groups[-1].cases.append(Case(resolve(rest[0]).decode()))
            elif key == "only":
                (groups[-1].cases[-1] if groups[-1].cases else groups[-1]).only = rest[0][1]
            elif key == "args":
                groups[-1].cases[-1].args = [resolve(v) for v in rest]
            elif key == "env":
                groups[-1].cases[-1].env[resolve(rest[0])] = resolve(rest[1])
            elif key == "out":
                groups[-1].cases[-1].out = joined(rest)
            elif key == "status":
                groups[-1].cases[-1].status = int(rest[0][1])
            else:
                raise ValueError("unknown keyword " + key)
        except (IndexError, KeyError, ValueError) as e:
            raise ValueError(f"{path}, line {number}: {e!r}") from e
    for group in groups:
        for case in group.cases:
            if case.status is None:
                raise ValueError(f"{path}: no status for {case.title}")
    return groups
