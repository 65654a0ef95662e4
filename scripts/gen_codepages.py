#!/usr/bin/env python3
"""Writes src/receipt/codepage_tables.cpp from glibc's charmaps.

The tables are checked in and the build never runs this script, so that
every platform, the MinGW build of the DLL among them, compiles the same
bytes with no iconv at run time. Run it again only to take a newer glibc's
charmaps (package "locales"); tests/receipt/encoding_tests.cpp compares the
result with the running glibc's iconv.

    python3 scripts/gen_codepages.py [--charmaps DIR] [--output FILE] [--check]

--check writes nothing and fails when FILE differs from what it would write.

Where a charmap gives one code point two byte sequences, or one byte
sequence two code points, the script stops instead of choosing. glibc's iconv
does not read these charmaps: its converters carry tables of their own, so
nothing in a charmap says which of two forms iconv writes, and a rule such
as "the first line wins" would be a guess. The charmaps of glibc 2.36 have no
such pair in anything these tables keep (GB18030's overlapping four-byte
ranges give the same bytes twice, and four-byte codes are not kept). Should a
later charmap have one, look up the form iconv writes (iconv -f UTF-32LE -t
NAME, and back) and settle the pair here, saying why.
"""

import argparse
import gzip
import os
import re
import sys

SCRIPT = "scripts/gen_codepages.py"
DEFAULT_CHARMAPS = "/usr/share/i18n/charmaps"
DEFAULT_OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "receipt",
                              "codepage_tables.cpp")

# (charmap, C++ name): the single-byte pages, in the order of enum Encoding.
PAGES = [("IBM437", "Cp437"), ("IBM858", "Cp858"), ("CP1252", "Cp1252"), ("IBM866", "Cp866")]


class CharmapError(Exception):
    pass


def parse_bytes(text, escape, where):
    """The bytes of "/x81/x30", "/d129" or "/o201" forms."""
    out = bytearray()
    pattern = re.compile(re.escape(escape) + r"(?:x([0-9A-Fa-f]{2})|d([0-9]{1,3})|o([0-7]{1,3}))")
    pos = 0
    while pos < len(text):
        m = pattern.match(text, pos)
        if not m:
            raise CharmapError("%s: bad byte sequence %r" % (where, text))
        if m.group(1):
            value = int(m.group(1), 16)
        elif m.group(2):
            value = int(m.group(2), 10)
        else:
            value = int(m.group(3), 8)
        if value > 255:
            raise CharmapError("%s: byte out of range in %r" % (where, text))
        out.append(value)
        pos = m.end()
    return bytes(out)


def read_charmap(path):
    """(code point, bytes) of each single line of the CHARMAP section, and
    (first, last, bytes) of each range line."""
    with gzip.open(path, "rt", encoding="latin-1") as f:
        lines = f.read().split("\n")
    comment, escape = "%", "/"
    singles, ranges = [], []
    in_map = False
    line_re = None
    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (os.path.basename(path), number)
        line = raw.strip()
        if not in_map:
            m = re.match(r"<(comment_char|escape_char)>\s+(\S)\s*$", line)
            if m:
                if m.group(1) == "comment_char":
                    comment = m.group(2)
                else:
                    escape = m.group(2)
            elif line == "CHARMAP":
                in_map = True
                esc = re.escape(escape)
                line_re = re.compile(r"<U([0-9A-Fa-f]{4,8})>(?:\.\.<U([0-9A-Fa-f]{4,8})>)?"
                                     r"\s+((?:%s[xdo][0-9A-Fa-f]+)+)(?:\s|$)" % esc)
            continue
        if line == "END CHARMAP":
            return singles, ranges
        if not line or line.startswith(comment):
            continue
        m = line_re.match(line)
        if not m:
            raise CharmapError("%s: unreadable line %r" % (where, raw))
        first = int(m.group(1), 16)
        seq = parse_bytes(m.group(3), escape, where)
        if m.group(2):
            ranges.append((first, int(m.group(2), 16), seq))
        else:
            singles.append((first, seq))
    raise CharmapError("%s: no END CHARMAP" % path)


def one_to_one(pairs, what):
    """The pairs as a dict from code point to bytes, failing on any code
    point or byte sequence that appears with two different partners."""
    by_cp, by_bytes = {}, {}
    clashes = []
    for cp, seq in pairs:
        if by_cp.setdefault(cp, seq) != seq:
            clashes.append("U+%04X is %s and %s" % (cp, by_cp[cp].hex(), seq.hex()))
        if by_bytes.setdefault(seq, cp) != cp:
            clashes.append("%s is U+%04X and U+%04X" % (seq.hex(), by_bytes[seq], cp))
    if clashes:
        raise CharmapError("%s: %s (see the top of %s)" % (what, "; ".join(clashes[:10]), SCRIPT))
    return by_cp


def check_ascii(name, singles):
    # The encoder sends 0x00-0x7F as themselves in every encoding.
    low = {cp: seq for cp, seq in singles if cp < 0x80}
    for cp in range(0x80):
        if low.get(cp) != bytes([cp]):
            raise CharmapError("%s: U+%04X is not the byte %02X" % (name, cp, cp))
    for cp, seq in singles:
        if cp >= 0x80 and seq[0] < 0x80:
            raise CharmapError("%s: U+%04X is the ASCII byte %s" % (name, cp, seq.hex()))


def single_byte_page(directory, name):
    singles, ranges = read_charmap(os.path.join(directory, name + ".gz"))
    if ranges:
        raise CharmapError("%s: ranges in a single-byte page" % name)
    check_ascii(name, singles)
    for cp, seq in singles:
        if len(seq) != 1:
            raise CharmapError("%s: U+%04X has %d bytes" % (name, cp, len(seq)))
        if cp > 0xFFFF:
            raise CharmapError("%s: U+%X is past the BMP" % (name, cp))
    high = one_to_one([(cp, seq) for cp, seq in singles if seq[0] >= 0x80], name)
    forward = [0] * 128
    for cp, seq in high.items():
        forward[seq[0] - 0x80] = cp
    reverse = sorted((cp, seq[0]) for cp, seq in high.items())
    return forward, reverse


def is_gb_two(seq):
    return (len(seq) == 2 and 0x81 <= seq[0] <= 0xFE and
            (0x40 <= seq[1] <= 0x7E or 0x80 <= seq[1] <= 0xFE))


def gb18030(directory):
    singles, ranges = read_charmap(os.path.join(directory, "GB18030.gz"))
    check_ascii("GB18030", singles)
    for first, last, seq in ranges:
        # Ranges step through four-byte codes; two-byte ones would need
        # expanding, and none is written so.
        if len(seq) != 4:
            raise CharmapError("GB18030: range U+%04X..U+%04X of %d bytes" % (first, last, len(seq)))
    two = []
    for cp, seq in singles:
        if len(seq) == 2:
            if not is_gb_two(seq):
                raise CharmapError("GB18030: U+%04X is %s, not a two-byte code" % (cp, seq.hex()))
            two.append((cp, seq))
        elif len(seq) not in (1, 4):
            raise CharmapError("GB18030: U+%04X has %d bytes" % (cp, len(seq)))
    by_cp = one_to_one(two, "GB18030 two-byte codes")
    # A code point with a two-byte code must have no other form.
    others = {cp for cp, seq in singles if len(seq) != 2}
    for first, last, _ in ranges:
        others.update(range(first, last + 1))
    both = sorted(set(by_cp) & others)
    if both:
        raise CharmapError("GB18030: two- and four-byte forms of %s (see the top of %s)"
                           % (", ".join("U+%04X" % cp for cp in both[:10]), SCRIPT))
    entries = sorted((cp, seq[0], seq[1]) for cp, seq in by_cp.items())
    # The interface's two-byte table holds char16_t; the few two-byte codes
    # that glibc maps past the BMP (ideographs of plane 2) go in a table of
    # their own.
    bmp = [e for e in entries if e[0] <= 0xFFFF]
    astral = [e for e in entries if e[0] > 0xFFFF]
    return bmp, astral


def rows(items, per_line, indent="    "):
    out = []
    for i in range(0, len(items), per_line):
        out.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return "\n".join(out)


def render(pages, gb_two, gb_astral):
    names = ", ".join(charmap for charmap, _ in PAGES) + ", GB18030"
    out = []
    out.append("// Generated by %s from glibc's charmaps" % SCRIPT)
    out.append("// (/usr/share/i18n/charmaps: %s). Do not edit by hand:" % names)
    out.append("// run the script again.")
    out.append('#include <cstddef>')
    out.append("")
    out.append('#include "encoding.h"')
    out.append("")
    out.append("namespace orvan::receipt {")
    out.append("namespace tables {")
    out.append("")
    out.append("// Per page: the code points of bytes 0x80-0xFF (0: none), and {code point,")
    out.append("// byte} sorted by code point.")
    for (charmap, cpp), (forward, reverse) in zip(PAGES, pages):
        out.append("")
        out.append("// %s: %d characters." % (charmap, len(reverse)))
        out.append("extern const char16_t k%sHigh[128];" % cpp)
        out.append("extern const char16_t k%sReverse[][2];" % cpp)
        out.append("extern const std::size_t k%sReverseCount;" % cpp)
        out.append("const char16_t k%sHigh[128] = {" % cpp)
        out.append(rows(["0x%04X" % cp for cp in forward], 8))
        out.append("};")
        out.append("const char16_t k%sReverse[][2] = {" % cpp)
        out.append(rows(["{0x%04X, 0x%02X}" % e for e in reverse], 6))
        out.append("};")
        out.append("const std::size_t k%sReverseCount = sizeof k%sReverse / sizeof k%sReverse[0];"
                   % (cpp, cpp, cpp))
    out.append("")
    out.append("// GB18030's two-byte codes of code points past the BMP: {code point,")
    out.append("// lead << 8 | trail}, sorted by code point.")
    out.append("extern const char32_t kGb18030TwoAstral[][2];")
    out.append("extern const std::size_t kGb18030TwoAstralCount;")
    out.append("const char32_t kGb18030TwoAstral[][2] = {")
    if gb_astral:
        out.append(rows(["{0x%05X, 0x%02X%02X}" % e for e in gb_astral], 6))
        out.append("};")
        out.append("const std::size_t kGb18030TwoAstralCount =")
        out.append("    sizeof kGb18030TwoAstral / sizeof kGb18030TwoAstral[0];")
    else:
        # C++ has no empty array: one entry that the count leaves out.
        out.append("    {0, 0},")
        out.append("};")
        out.append("const std::size_t kGb18030TwoAstralCount = 0;")
    out.append("")
    out.append("}  // namespace tables")
    out.append("")
    out.append("// %d code points." % len(gb_two))
    out.append("const Gb2 kGb18030Two[] = {")
    out.append(rows(["{0x%04X, 0x%02X, 0x%02X}" % e for e in gb_two], 5))
    out.append("};")
    out.append("const std::size_t kGb18030TwoCount = sizeof kGb18030Two / sizeof kGb18030Two[0];")
    out.append("")
    out.append("}  // namespace orvan::receipt")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Writes the composer's code page tables from glibc's charmaps.")
    parser.add_argument("--charmaps", default=DEFAULT_CHARMAPS, help="folder of the gzipped charmaps")
    parser.add_argument("--output", default=os.path.normpath(DEFAULT_OUTPUT), help="the .cpp to write")
    parser.add_argument("--check", action="store_true", help="fail if the output is not what it would write")
    args = parser.parse_args()
    try:
        pages = [single_byte_page(args.charmaps, charmap) for charmap, _ in PAGES]
        gb_two, gb_astral = gb18030(args.charmaps)
    except (CharmapError, OSError) as e:
        sys.exit("gen_codepages: %s" % e)
    text = render(pages, gb_two, gb_astral)
    if args.check:
        try:
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        except OSError as e:
            sys.exit("gen_codepages: %s" % e)
        if current != text:
            sys.exit("gen_codepages: %s is not what the charmaps give; run %s" % (args.output, SCRIPT))
        return
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    counts = ", ".join("%s %d" % (charmap, len(rev)) for (charmap, _), (_, rev) in zip(PAGES, pages))
    print("wrote %s: %s, GB18030 two-byte %d + %d past the BMP"
          % (args.output, counts, len(gb_two), len(gb_astral)))


if __name__ == "__main__":
    main()
