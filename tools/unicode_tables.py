#!/usr/bin/env python3
"""Generates packages/core/src/unicode_tables.inc from the Unicode Character Database.

The tables hold the few properties our formats depend on: white space, characters of numeric
type decimal or digit, decimal values, and the full lower-case mapping (unconditional
SpecialCasing.txt entries over UnicodeData.txt's simple mapping).

    tools/unicode_tables.py [--data DIR] OUTPUT       write the tables
    tools/unicode_tables.py [--data DIR] --check FILE  regenerate into a temporary file and
                                                       fail unless FILE is identical

DIR defaults to /usr/share/unicode (Debian package unicode-data).
"""

import argparse
import filecmp
import os
import re
import sys
import tempfile

# The white space of our formats, as documented in quolt/unicode.hpp. The generator derives the
# set from the data (general category Zs, bidirectional class B, S or WS) and insists that it is
# still exactly this list, so that a new Unicode version cannot change it unnoticed.
DOCUMENTED_SPACE = (
    list(range(0x09, 0x0E)) + list(range(0x1C, 0x21)) + [0x85, 0xA0, 0x1680]
    + list(range(0x2000, 0x200B)) + [0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
)


def read_unicode_data(path):
    """Yields (code point, fields) for every code point, ranges (<..., First>) expanded."""
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            cp = int(fields[0], 16)
            name = fields[1]
            if name.endswith(", First>"):
                first = cp
                continue
            if name.endswith(", Last>"):
                for c in range(first, cp + 1):
                    yield c, fields
                first = None
                continue
            yield cp, fields


def read_special_lower(path):
    """Unconditional lower-case mappings of SpecialCasing.txt: {code point: [code points]}."""
    result = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [part.strip() for part in line.split(";")]
            # code; lower; title; upper; [conditions;] -> a trailing empty field when unconditional
            if len(fields) != 5 or fields[4]:
                continue
            result[int(fields[0], 16)] = [int(x, 16) for x in fields[1].split()]
    return result


def ranges(code_points):
    """Sorted code points -> [(first, last)] of consecutive runs."""
    out = []
    for cp in sorted(code_points):
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return [tuple(r) for r in out]


def delta_runs(mapping):
    """{cp: target} -> [(first, last, stride, delta)]: runs of code points that are `stride`
    apart (1 or 2) and map by the same offset."""
    runs = []
    for cp in sorted(mapping):
        delta = mapping[cp] - cp
        if runs:
            first, last, stride, run_delta = runs[-1]
            if run_delta == delta:
                if first == last and cp - last in (1, 2):
                    runs[-1] = [first, cp, cp - last, delta]
                    continue
                if cp - last == stride:
                    runs[-1][1] = cp
                    continue
        runs.append([cp, cp, 1, delta])
    return [tuple(r) for r in runs]


def generate(data_dir):
    unicode_data = os.path.join(data_dir, "UnicodeData.txt")
    special_casing = os.path.join(data_dir, "SpecialCasing.txt")

    space, digit, decimal, simple_lower = set(), set(), {}, {}
    for cp, fields in read_unicode_data(unicode_data):
        category, bidi = fields[2], fields[4]
        if category == "Zs" or bidi in ("B", "S", "WS"):
            space.add(cp)
        if fields[7]:
            digit.add(cp)
        if fields[6]:
            decimal[cp] = int(fields[6])
        if fields[13]:
            simple_lower[cp] = int(fields[13], 16)
    if sorted(space) != sorted(DOCUMENTED_SPACE):
        sys.exit("unicode_tables: the white-space set of this Unicode version differs from the "
                 "documented list; review quolt/unicode.hpp")
    missing_digit = set(decimal) - digit
    if missing_digit:
        sys.exit("unicode_tables: decimal characters without a digit value: %r" % missing_digit)

    single, multiple = {}, {}
    special = read_special_lower(special_casing)
    for cp in set(simple_lower) | set(special):
        target = special.get(cp, [simple_lower.get(cp, cp)])
        if target == [cp]:
            continue
        if len(target) == 1:
            single[cp] = target[0]
        else:
            multiple[cp] = target

    # Decimal digits come in runs of ten consecutive characters valued 0..9.
    decimal_runs = []
    for first, last in ranges(decimal):
        for start in range(first, last + 1):
            value = decimal[start]
            if decimal_runs and decimal_runs[-1][1] == start - 1 and \
                    decimal[decimal_runs[-1][0]] + start - decimal_runs[-1][0] == value:
                decimal_runs[-1][1] = start
            else:
                decimal_runs.append([start, start])

    version = "unknown"
    with open(os.path.join(data_dir, "ReadMe.txt"), encoding="ascii", errors="replace") as f:
        match = re.search(r"Version (\d+\.\d+\.\d+)", f.read())
        if match:
            version = match.group(1)

    out = []
    emit = out.append
    emit("// Generated by tools/unicode_tables.py from the Unicode Character Database %s." % version)
    emit("// Do not edit: rerun the generator (a test checks that this file matches its output).")
    emit("")
    emit("// White space: general category Zs or bidirectional class B, S or WS.")
    emit("constexpr Range space_ranges[] = {")
    for first, last in ranges(space):
        emit("    {0x%04X, 0x%04X}," % (first, last))
    emit("};")
    emit("")
    emit("// Numeric type decimal or digit (UnicodeData.txt field 8 present).")
    emit("constexpr Range digit_ranges[] = {")
    for first, last in ranges(digit):
        emit("    {0x%04X, 0x%04X}," % (first, last))
    emit("};")
    emit("")
    emit("// Numeric type decimal: runs whose values count up from the first one's.")
    emit("constexpr DecimalRun decimal_runs[] = {")
    for first, last in decimal_runs:
        emit("    {0x%04X, 0x%04X, %d}," % (first, last, decimal[first]))
    emit("};")
    emit("")
    emit("// One-character lower-case mappings: code points first..last, `stride` apart, map to")
    emit("// themselves plus `delta`.")
    emit("constexpr LowerRun lower_runs[] = {")
    for first, last, stride, delta in delta_runs(single):
        emit("    {0x%04X, 0x%04X, %d, %d}," % (first, last, stride, delta))
    emit("};")
    emit("")
    emit("// Lower-case mappings to more than one character.")
    emit("constexpr LowerSpecial lower_specials[] = {")
    for cp in sorted(multiple):
        target = multiple[cp]
        if len(target) > 3:
            sys.exit("unicode_tables: a lower-case mapping longer than three characters")
        emit("    {0x%04X, {%s}}," % (cp, ", ".join("0x%04X" % t for t in target)))
    emit("};")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="/usr/share/unicode", help="folder of the UCD files")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--check", metavar="FILE", help="compare a fresh run with FILE")
    group.add_argument("output", nargs="?", help="file to write")
    args = parser.parse_args()

    text = generate(args.data)
    if args.output:
        with open(args.output, "w", encoding="ascii", newline="\n") as f:
            f.write(text)
        return 0
    with tempfile.TemporaryDirectory() as folder:
        fresh = os.path.join(folder, "unicode_tables.inc")
        with open(fresh, "w", encoding="ascii", newline="\n") as f:
            f.write(text)
        if not filecmp.cmp(fresh, args.check, shallow=False):
            print("unicode_tables: %s differs from the generator's output; rerun "
                  "tools/unicode_tables.py %s" % (args.check, args.check), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
