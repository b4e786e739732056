#!/usr/bin/python3
"""Fills a directory with a generated file tree for one machine of the demo LAN.

Usage: maketree.py KIND DIR
KIND is filesrv1, filesrv2 or ftpsite. The tree is the same every time (a fixed seed per kind):
about 1500 files for a file server, 800 for the FTP site, over every search category (music,
pictures, movies, files, documents, other), with UTF-8 names among them. Files are sparse: they
have their sizes but take no disk space. Each tree holds one known file that the demo searches
for (see KNOWN below). Existing files are left as they are.
"""
import os
import random
import sys

# Extensions by category, as the maintenance run sorts them.
CATEGORIES = {
    "music": [".mp3", ".wav", ".wma", ".m3u"],
    "picture": [".jpg", ".png", ".gif", ".bmp"],
    "movie": [".avi", ".mpg", ".mov", ".mpeg"],
    "files": [".zip", ".iso", ".exe", ".rar", ".r01"],
    "doc": [".txt", ".pdf", ".doc", ".xls", ".cpp", ".h"],
    "other": [".dat", ".log", ".cfg", ""],
}
WORDS = ["Sommer", "winter", "Berlin", "Zürich", "café", "Ñandú", "Москва", "東京", "Ελλάδα", "Praha",
         "live", "remix", "backup", "report", "draft", "final", "holiday", "birthday", "concert", "budget",
         "Übersicht", "naïve", "smørrebrød", "İstanbul", "Kraków", "São Paulo", "Łódź", "北京", "서울", "demo"]

# Shares (or top folders of the FTP site), each with the categories it mostly holds.
LAYOUTS = {
    "filesrv1": {"Musik": ["music"], "Bilder": ["picture"], "Filme": ["movie", "other"]},
    "filesrv2": {"software": ["files"], "dokumente": ["doc"], "misc": ["other", "music", "picture"]},
    "ftpsite": {"pub": ["files", "doc"], "media": ["music", "movie", "picture"]},
}
COUNTS = {"filesrv1": 1500, "filesrv2": 1500, "ftpsite": 800}
# The files the demo and its test search for, one per machine (path below DIR, size).
KNOWN = {
    "filesrv1": ("Musik/Bücher/日本/Sakura Demo Lied.mp3", 4_321_000),
    "filesrv2": ("software/tools/Moravel Demo Installer.exe", 12_345_678),
    "ftpsite": ("pub/docs/FTP Demo Handbuch.pdf", 765_432),
}
SIZES = {"music": (2_000_000, 9_000_000), "picture": (40_000, 4_000_000), "movie": (50_000_000, 700_000_000),
         "files": (100_000, 650_000_000), "doc": (1_000, 3_000_000), "other": (10, 200_000)}


def make_file(path, size):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def name_for(rng, category):
    words = rng.sample(WORDS, rng.randint(1, 3))
    stem = " ".join(words) if rng.random() < 0.5 else "_".join(words)
    return "%s %03d%s" % (stem, rng.randint(0, 999), rng.choice(CATEGORIES[category]))


def main():
    kind, root = sys.argv[1], sys.argv[2]
    rng = random.Random("moravel-demo-" + kind)
    layout = LAYOUTS[kind]
    made = 0
    tops = list(layout)
    while made < COUNTS[kind]:
        top = tops[made % len(tops)]
        category = rng.choice(layout[top]) if rng.random() < 0.85 else rng.choice(list(CATEGORIES))
        depth = rng.randint(0, 3)
        folders = [rng.choice(WORDS) + (" %d" % rng.randint(1, 9) if rng.random() < 0.3 else "") for _ in range(depth)]
        low, high = SIZES[category]
        path = os.path.join(root, top, *folders, name_for(rng, category))
        make_file(path, rng.randint(low, high))
        made += 1
    known, size = KNOWN[kind]
    make_file(os.path.join(root, known), size)
    # A hidden folder, which the crawlers pass over.
    make_file(os.path.join(root, tops[0], ".cache", "index.dat"), 100)


if __name__ == "__main__":
    main()
