#!/usr/bin/python3
"""Makes one machine's tree for bench/index_cycle_bench.sh and writes its expected listing.

Usage: index_cycle_tree.py ROOT SHAPE FILES LISTING
  SHAPE  a number that varies the tree (how many top folders, the sizes)
  FILES  files in the whole tree
Below ROOT: two shares (folders) "docs" and "media" with about 60% and 40% of the files, each three
folders deep (top folders, five folders in each, five in each of those), the files spread over every
folder. The files are sparse (their sizes without data blocks), of sizes up to 4 MB. LISTING gets one
"share/folder/.../name<TAB>size" line per file, sorted as `sort` with LC_ALL=C sorts.
"""
import os
import sys


def folders(tops):
    out = [""]
    for a in range(tops):
        top = "a%02d" % a
        out.append(top)
        for b in range(5):
            mid = "%s/b%02d" % (top, b)
            out.append(mid)
            out.extend("%s/c%02d" % (mid, c) for c in range(5))
    return out


def main():
    root, shape, files, listing = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    tops = 3 + shape % 4
    lines = []
    for share, count in (("docs", files * 6 // 10), ("media", files - files * 6 // 10)):
        places = folders(tops)
        for d in places:
            os.makedirs(os.path.join(root, share, d), exist_ok=True)
        for f in range(count):
            d = places[f % len(places)]
            name = "file %05d.dat" % f if f % 3 else "f%05d_%d.bin" % (f, shape)
            size = (f * 2654435761 + shape * 97) % 4_000_000
            path = os.path.join(root, share, d, name)
            with open(path, "wb") as out:
                out.truncate(size)
            lines.append("%s\t%d" % ("/".join(p for p in (share, d, name) if p), size))
    lines.sort(key=lambda s: s.encode())
    with open(listing, "w") as out:
        out.write("".join(line + "\n" for line in lines))


if __name__ == "__main__":
    main()
