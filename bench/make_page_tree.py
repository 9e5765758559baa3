#!/usr/bin/env python3
"""make_page_tree.py DIR: a deterministic workspace for the page's tree benchmark: 65,000 small
text files in 14,000 folders nested up to 12 levels below DIR, beside node_modules/ with
81,000 more entries that the built-in ignore patterns leave out (about 160,000 entries on disk).
Prints the counts it made."""
import os
import random
import sys

FOLDERS = 14_000
FILES = 65_000
MAX_DEPTH = 12
IGNORED_FOLDERS = 1_000
IGNORED_FILES_PER_FOLDER = 80


def main():
    root = sys.argv[1]
    rng = random.Random(13)
    words = ["int", "return", "value", "self", "def", "class", "import", "for", "while", "None",
             "struct", "const", "auto", "yield", "lambda", "match", "case", "data", "node", "tree"]
    exts = [".py", ".c", ".h", ".rs", ".ts", ".md", ".txt", ".json", ".cpp", ".go"]
    os.makedirs(root, exist_ok=True)
    # Folders: each new one goes below a random earlier one that is not yet at the deepest level,
    # with a pull towards the shallow ones so that the tree is bushy near the root.
    folders = [("", 0)]
    while len(folders) <= FOLDERS:
        parent, depth = folders[rng.randrange(len(folders))] if rng.random() < 0.7 else folders[rng.randrange(min(len(folders), 50))]
        if depth >= MAX_DEPTH:
            continue
        path = os.path.join(parent, f"d{len(folders):05d}")
        folders.append((path, depth + 1))
    for path, _ in folders[1:]:
        os.makedirs(os.path.join(root, path), exist_ok=True)
    # Files: one in every folder (so each is shown), the rest spread at random.
    homes = [f[0] for f in folders[1:]] + [rng.choice(folders)[0] for _ in range(FILES - FOLDERS)]
    for i, home in enumerate(homes):
        lines = [" ".join(rng.choice(words) for _ in range(rng.randint(2, 8))) for _ in range(rng.randint(1, 6))]
        with open(os.path.join(root, home, f"f{i:05d}{exts[i % len(exts)]}"), "w") as out:
            out.write("\n".join(lines) + "\n")
    ignored = 0
    for d in range(IGNORED_FOLDERS):
        folder = os.path.join(root, "node_modules", f"pkg{d:04d}")
        os.makedirs(folder, exist_ok=True)
        ignored += 1
        for f in range(IGNORED_FILES_PER_FOLDER):
            with open(os.path.join(folder, f"m{f:02d}.js"), "w") as out:
                out.write("module.exports = 1;\n")
            ignored += 1
    print(f"{FOLDERS} folders, {FILES} files, depth up to {max(f[1] for f in folders)}, {ignored + 1} ignored entries")


if __name__ == "__main__":
    main()
