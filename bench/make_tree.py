#!/usr/bin/env python3
"""make_tree.py DIR [ENTRIES]: a deterministic workspace of about ENTRIES files and folders
(default 100,000) holding small source-like text files, for the scan and export benchmarks."""
import os
import random
import sys

def main():
    root = sys.argv[1]
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rng = random.Random(1)
    words = ["int", "return", "value", "self", "def", "class", "import", "for", "while", "None",
             "struct", "const", "auto", "yield", "lambda", "match", "case", "data", "node", "tree"]
    exts = [".py", ".c", ".h", ".rs", ".ts", ".md", ".txt", ".json", ".cpp", ".go"]
    made = 0
    top = 0
    while made < entries:
        top_dir = os.path.join(root, f"pkg{top:03d}")
        os.makedirs(top_dir, exist_ok=True)
        made += 1
        for sub in range(10):
            if made >= entries:
                break
            sub_dir = os.path.join(top_dir, f"mod{sub:02d}")
            os.makedirs(sub_dir, exist_ok=True)
            made += 1
            for f in range(90):
                if made >= entries:
                    break
                lines = []
                for _ in range(rng.randint(3, 30)):
                    lines.append(" ".join(rng.choice(words) for _ in range(rng.randint(2, 10))))
                with open(os.path.join(sub_dir, f"file{f:03d}{exts[f % len(exts)]}"), "w") as out:
                    out.write("\n".join(lines) + "\n")
                made += 1
        top += 1

if __name__ == "__main__":
    main()
