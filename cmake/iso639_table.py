#!/usr/bin/env python3
"""Turns iso-codes' ISO 639-3 JSON into a C++ table included by src/language/langnames.cpp.

usage: iso639_table.py INPUT.json OUTPUT.inc

One row per language: {alpha-3, alpha-2 or "", English reference name}, sorted by alpha-3 so the
program can search it by halves. Non-ASCII bytes are written as octal escapes, which cannot run
into the characters that follow them.
"""
import json
import sys


def c_string(text: str) -> str:
    out = []
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F:
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main() -> None:
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        rows = json.load(f)["639-3"]
    rows = sorted(rows, key=lambda r: r["alpha_3"])
    lines = ["// Generated from %s by cmake/iso639_table.py. Do not edit." % source.rsplit("/", 1)[-1]]
    for r in rows:
        alpha3 = r["alpha_3"].lower()
        if len(alpha3) != 3 or not alpha3.isascii() or not alpha3.isalpha():
            sys.exit("unexpected ISO 639-3 code: %r" % alpha3)
        lines.append("{%s, %s, %s}," % (c_string(alpha3), c_string(r.get("alpha_2", "").lower()), c_string(r["name"])))
    text = "\n".join(lines) + "\n"
    # Leave an unchanged file alone so nothing that includes it is rebuilt.
    try:
        with open(target, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
