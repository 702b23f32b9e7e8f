#!/usr/bin/python3
# make_tree.py -- a seeded client tree (mixed sizes, half compressible) with its packages and "Update.inf".
# Usage: make_tree.py TREE WWW_UPDATE_DIR MIB FILES [SEED]
#   TREE: the files; WWW_UPDATE_DIR: "<file>.zip" per file (Deflate level 6) and the manifest,
#   or "-" for the tree alone.
import hashlib, os, random, sys, zipfile

tree, www, mib, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
seed = int(sys.argv[5]) if len(sys.argv) > 5 else 13
rng = random.Random(seed)
# Many small files, a few large ones, as a client program's folder has them.
weights = [rng.lognormvariate(0, 1.6) for _ in range(files)]
scale = mib * (1 << 20) / sum(weights)
text = b"".join(b"Zeile %06d: Kestrun Vergleichsdaten mit etwas Wiederholung 0123456789\n" % i for i in range(20000))
lines = []
for i, w in enumerate(weights):
    size = max(1, int(w * scale))
    rel = "Modul%02d/Daten%d/datei_%05d.%s" % (i % 23, i % 3, i, "dat" if i % 2 else "txt")
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    md5 = hashlib.md5()
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            if i % 2:
                chunk = rng.randbytes(n)
            else:
                start = rng.randrange(len(text) - n) if n < len(text) else 0
                chunk = (text * (n // len(text) + 1))[start:start + n]
            f.write(chunk)
            md5.update(chunk)
            left -= n
    lines.append("\\%s;%s;%d\r\n" % (rel.replace("/", "\\"), md5.hexdigest().upper(), size))
    if www == "-":
        continue
    pkg = os.path.join(www, rel + ".zip")
    os.makedirs(os.path.dirname(pkg), exist_ok=True)
    with zipfile.ZipFile(pkg, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.write(path, os.path.basename(rel))
if www != "-":
    with open(os.path.join(www, "Update.inf"), "w", encoding="utf-8", newline="") as f:
        f.writelines(lines)
