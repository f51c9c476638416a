"""The code sections of a program that ran under callgrind, for the link's section ordering.

Usage: hot_sections.py <gold link map> <folder of callgrind.* files> <program path> <output file>

Callgrind (--dump-instr=yes --dump-line=no) records each instruction that ran by its address in
the object as linked; the link map gives each input section's address range. A section that holds
one such address is written out, one name a line, sorted.
"""
import bisect
import glob
import re
import sys

SECTION_HEAD = re.compile(r"^ (\.text\S*)(?:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+))?")
SECTION_PLACE = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s")
OBJECT = re.compile(r"c?ob=\((\d+)\)(?: (.*))?")


def code_sections(map_file):
    """(start, end, name) of each placed code section, by start. A long name puts its address on
    the next line."""
    found, pending = [], None
    with open(map_file, errors="replace") as f:
        for line in f:
            head = SECTION_HEAD.match(line)
            if head:
                pending = None
                if head.group(2) is None:
                    pending = head.group(1)
                    continue
                name, start, size = head.group(1), int(head.group(2), 16), int(head.group(3), 16)
            elif pending:
                place = SECTION_PLACE.match(line)
                name, pending = pending, None
                if not place:
                    continue
                start, size = int(place.group(1), 16), int(place.group(2), 16)
            else:
                continue
            if start and size:  # address 0: dropped by the link
                found.append((start, start + size, name))
    return sorted(found)


def addresses_run(folder, program):
    """Addresses of the program's instructions that ran, from every callgrind file in the folder."""
    ran = set()
    for path in glob.glob(f"{folder}/callgrind.*"):
        objects, in_program, position = {}, False, 0
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith(("ob=", "cob=")):
                    m = OBJECT.match(line.rstrip("\n"))
                    if m.group(2):
                        objects[m.group(1)] = m.group(2)
                    if line.startswith("ob="):
                        in_program = objects.get(m.group(1)) == program
                elif line[:1] in "0123456789+-*":
                    # A cost line's first field is its position: absolute, relative to the last, or the same.
                    field = line.split(" ", 1)[0]
                    if field.startswith("+"):
                        position += int(field[1:], 0)
                    elif field.startswith("-"):
                        position -= int(field[1:], 0)
                    elif field != "*":
                        position = int(field, 0)
                    if in_program:
                        ran.add(position)
    return ran


def main():
    map_file, folder, program, out = sys.argv[1:]
    sections = code_sections(map_file)
    starts = [s[0] for s in sections]
    kept = set()
    for address in addresses_run(folder, program):
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < sections[i][1]:
            kept.add(sections[i][2])
    size = sum(end - start for start, end, name in sections if name in kept)
    with open(out, "w") as f:
        f.write("".join(name + "\n" for name in sorted(kept)))
    print(f"{len(kept)} code sections ran ({size // 1024} kB of {sum(e - s for s, e, _ in sections) // 1024} kB); "
          f"written to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
