#!/usr/bin/env python3
"""Writes the reference's entries as a C++ table for kvx-lsp: for every name
an entry's heading gives, its signature line and its text.

An entry is a heading of level two to four that names things in backticks,
read as the documentation tests read it (tests/docs/doc_sources.cpp); its
text is the prose below it up to its first example or the next heading. The
signature is the first paragraph's leading `code` when a colon follows it
(`MD5(s1 [, s2, ...] [, base])`: ...), otherwise the heading's names. A
name the reference and the guide both head is the reference's.

usage: entries.py OUTPUT.cpp DOCS_DIR"""
import json
import pathlib
import re
import sys

# The sections in the order their entries win.
SECTIONS = ["reference", "admin", "language", "guide"]
LINK = re.compile(r"\[([^\]]+)\]\([^)]*\)")


def heading_names(line):
    names = []
    for span in re.findall(r"`([^`]*)`", line):
        if span.startswith("<"):
            close = span.find(">")
            span = span[1:close if close >= 0 else len(span)]
            blank = span.find(" ", 3) if span.startswith("db ") else span.find(" ")
            names.append((span if blank < 0 else span[:blank]).lower())
        else:
            names.append(re.split(r"[( ]", span, maxsplit=1)[0].lower())
    return names


def entries_of(markdown):
    """(names, heading, paragraphs) for every heading that names something."""
    found = []
    current = None
    in_fence = False
    for line in markdown.splitlines():
        if line.startswith("```"):
            in_fence = not in_fence
            if current:
                current[3] = True  # the example ends the text
            continue
        if in_fence:
            continue
        if line.startswith("#"):
            current = None
            if re.match(r"#{2,4} ", line) and (names := heading_names(line)):
                current = [names, line.lstrip("# ").replace("`", ""), [[]], False]
                found.append(current)
            continue
        if not current or current[3]:
            continue
        if line.strip():
            current[2][-1].append(line)
        elif current[2][-1]:
            current[2].append([])
    return [(names, heading, ["\n".join(p) for p in paragraphs if p]) for names, heading, paragraphs, _ in found]


def signature_and_text(heading, paragraphs):
    text = [LINK.sub(r"\1", p) for p in paragraphs]
    match = re.match(r"`([^`]+)`: *", text[0]) if text else None
    if match:
        text[0] = text[0][match.end():]
        return match.group(1), "\n\n".join(text)
    return heading, "\n\n".join(text)


def table(docs):
    entries = {}
    for section in SECTIONS:
        for source in sorted((docs / section).glob("*.md")):
            for names, heading, paragraphs in entries_of(source.read_text(encoding="utf-8")):
                for name in names:
                    entries.setdefault(name, signature_and_text(heading, paragraphs))
    return entries


def main():
    output, docs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    literal = lambda s: json.dumps(s, ensure_ascii=False)
    rows = [f"    {{{literal(n)}, {literal(s)}, {literal(t)}}}," for n, (s, t) in sorted(table(docs).items())]
    code = ("// Written by docs/render/entries.py from the documentation's headings.\n"
            '#include "kvxlsp/reference_entries.h"\n\n'
            "const ReferenceEntry kReferenceEntries[] = {\n" + "\n".join(rows) + "\n};\n"
            "const std::size_t kReferenceEntryCount = std::size(kReferenceEntries);\n")
    output.write_text(code, encoding="utf-8")


if __name__ == "__main__":
    main()
