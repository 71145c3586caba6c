#!/usr/bin/python3
"""Two releases of a game client, zipped by the tools publishers really use.

    make_releases.py OUT [--files 40] [--bytes 2000000] [--compressible 0.5] [--seed 1]
                         [--changed 5] [--added 1] [--removed 1] [--top Kestrune]
                         [--tools zip,7z,bsdtar,python]

Writes into OUT (which must not exist or be empty):

    release1/<top>/...   the client folder: --files files, about --bytes bytes in all,
                         --compressible of the files text-like (Deflate halves them), the
                         rest incompressible; a few large files and many small ones
    release2/<top>/...   the next release: --changed % of the files changed in place,
                         --added % new files, --removed % removed, every other file
                         untouched (same bytes, same modification time)
    <tool>/release1.zip, <tool>/release2.zip
                         each release zipped under its top folder by the tool: Info-ZIP
                         `zip -r` (its "UT" extra field, whose local copy carries the access
                         time too), 7-Zip `7z a -tzip`, libarchive `bsdtar --format zip`,
                         Python's zipfile (Deflate, folders included)
    <tool>/release1-again.zip
                         release 1 zipped again unchanged, on another day (other access
                         times)
    <tool>/release1-touched.zip
                         release 1 with every file's modification time changed
    releases.json        the archives (path, size, SHA-256) and, for each update a
                         client holding release 1's archive makes, what it cannot have

"What it cannot have" is computed here from both archives' bytes, independently of the
launcher: for each entry of the new archive, its local header unless release 1's entry
of that name has the very same bytes, its data unless release 1 has the same compressed
bytes, its data descriptor likewise; plus the new central directory and end records.

The files' contents and times follow from the seed alone. The archives' byte layout is
each tool's own (their entry order follows the folder as the file system lists it).
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

# Fixed times (UTC): release 1 was built on one day, zipped again on another, release 2
# later still.
RELEASE1_TIME = 1767268800  # 2026-01-01 12:00
AGAIN_TIME = 1767614400     # 2026-01-05 12:00
RELEASE2_TIME = 1768132800  # 2026-01-11 12:00
TOUCHED_TIME = 1768478400   # 2026-01-15 12:00

TOOLS = ("zip", "7z", "bsdtar", "python")
PACKAGES = {"zip": "zip", "7z": "7zip", "bsdtar": "libarchive-tools"}


def fail(message):
    print("make_releases: " + message, file=sys.stderr)
    sys.exit(1)


def seven_zip():
    for name in ("7z", "7zz", "7za"):
        path = shutil.which(name)
        if path:
            return path
    return None


def program(tool):
    if tool == "python":
        return sys.executable
    path = seven_zip() if tool == "7z" else shutil.which(tool)
    if not path:
        fail(f"{tool} not found: install the Debian package {PACKAGES[tool]}")
    return path


# ---- the client folder ------------------------------------------------------------------

TEXT = bytes(range(97, 113)) + b" \n"  # 18 symbols: about 4 bits a byte, Deflate halves it


def content(rng, size, compressible):
    raw = rng.randbytes(size)
    if not compressible:
        return raw
    return raw.translate(bytes(TEXT[b % len(TEXT)] for b in range(256)))


def sizes(rng, files, total):
    # A few large files (data packs) and many small ones, as game clients have.
    weights = [rng.paretovariate(1.2) for _ in range(files)]
    scale = total / sum(weights)
    return [max(0, int(w * scale)) for w in weights]


def plan_release1(rng, files, total, compressible_share):
    names = ["Kestrune.exe"]
    folders = ["data", "data/maps", "data/sounds", "data/sprites", "lib", "conf"]
    extensions = {"data": ".dat", "data/maps": ".map", "data/sounds": ".ogg", "data/sprites": ".spr", "lib": ".dll",
                  "conf": ".txt"}
    while len(names) < files:
        folder = rng.choice(folders)
        name = f"{folder}/{folder.split('/')[-1]}{len(names):05d}{extensions[folder]}"
        names.append(name)
    plan = {}
    for name, size in zip(names, sizes(rng, files, total)):
        plan[name] = {"size": size, "compressible": rng.random() < compressible_share, "seed": rng.getrandbits(64),
                      "mtime": RELEASE1_TIME - rng.randrange(86400 * 30)}
    return plan


def plan_release2(rng, release1, changed, added, removed):
    names = sorted(release1)
    count = len(names)

    def share(percent):
        return 0 if percent <= 0 else max(1, round(count * percent / 100))

    chosen = rng.sample(names, min(count, share(changed) + share(removed)))
    changed_names = set(chosen[:share(changed)])
    removed_names = set(chosen[share(changed):])
    plan = {}
    for name in names:
        if name in removed_names:
            continue
        entry = dict(release1[name])
        if name in changed_names:
            # Changed in place: new bytes, about the same size, a newer time.
            entry["size"] = max(1, int(entry["size"] * rng.uniform(0.9, 1.1)))
            entry["seed"] = rng.getrandbits(64)
            entry["mtime"] = RELEASE2_TIME
        plan[name] = entry
    for index in range(share(added)):
        folder = rng.choice(["data", "data/maps", "lib"])
        plan[f"{folder}/added{index:04d}.bin"] = {"size": rng.randrange(1000, 200000), "compressible": rng.random() < 0.5,
                                                  "seed": rng.getrandbits(64), "mtime": RELEASE2_TIME}
    return plan, sorted(changed_names), sorted(removed_names)


def write_release(folder, plan, access_time):
    for name, entry in sorted(plan.items()):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content(random.Random(entry["seed"]), entry["size"], entry["compressible"]))
    set_times(folder, plan, access_time)


def set_times(folder, plan, access_time, mtime=None):
    for name, entry in plan.items():
        when = entry["mtime"] if mtime is None else mtime
        # The access time never before the modification time: reading the file then
        # leaves it as it is under relatime.
        os.utime(os.path.join(folder, name), (max(access_time, when), when))
    directories = sorted({os.path.dirname(os.path.join(folder, name)) for name in plan}, key=len, reverse=True)
    for directory in directories + [folder]:
        when = RELEASE1_TIME if mtime is None else mtime
        os.utime(directory, (max(access_time, when), when))


# ---- the archives -----------------------------------------------------------------------

def python_zip(release_dir, top, archive):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
        for dirpath, dirnames, filenames in os.walk(os.path.join(release_dir, top)):
            dirnames.sort()
            relative = os.path.relpath(dirpath, release_dir)
            out.write(dirpath, relative)
            for name in sorted(filenames):
                out.write(os.path.join(dirpath, name), os.path.join(relative, name))


def make_archive(tool, release_dir, top, archive):
    archive = os.path.abspath(archive)
    env = dict(os.environ, TZ="UTC")
    if tool == "zip":
        command = [program(tool), "-q", "-r", archive, top]
    elif tool == "7z":
        command = [program(tool), "a", "-tzip", "-bd", "-bso0", "-bsp0", archive, top]
    elif tool == "bsdtar":
        command = [program(tool), "--format", "zip", "-cf", archive, top]
    else:
        python_zip(release_dir, top, archive)
        return
    result = subprocess.run(command, cwd=release_dir, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")


# ---- what a client holding the old archive cannot have ----------------------------------

def layout(path):
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        infos = sorted(z.infolist(), key=lambda i: i.header_offset)
        directory = z.start_dir
    entries = []
    for k, info in enumerate(infos):
        start = info.header_offset
        if data[start:start + 4] != b"PK\x03\x04":
            fail(f"{path}: no local header at {start}")
        name_length, extra_length = struct.unpack("<HH", data[start + 26:start + 30])
        header_end = start + 30 + name_length + extra_length
        data_end = header_end + info.compress_size
        span_end = infos[k + 1].header_offset if k + 1 < len(infos) else directory
        entries.append({"name": info.filename, "header": data[start:header_end], "data": data[header_end:data_end],
                        "tail": data[data_end:span_end]})
    return entries, len(data) - directory, len(data)


def cannot_have(old_path, new_path):
    old, _, _ = layout(old_path)
    new, directory_bytes, size = layout(new_path)
    old_by_name = {e["name"]: e for e in old}
    old_data = {hashlib.sha256(e["data"]).digest() for e in old}
    needed = directory_bytes
    reused = header_only = fetched = 0
    for entry in new:
        before = old_by_name.get(entry["name"])
        header_known = before is not None and before["header"] == entry["header"]
        data_known = len(entry["data"]) == 0 or hashlib.sha256(entry["data"]).digest() in old_data
        tail_known = len(entry["tail"]) == 0 or (before is not None and before["tail"] == entry["tail"])
        needed += (0 if header_known else len(entry["header"])) + (0 if data_known else len(entry["data"])) + \
            (0 if tail_known else len(entry["tail"]))
        if data_known and header_known and tail_known:
            reused += 1
        elif data_known:
            header_only += 1
        else:
            fetched += 1
    return {"cannot_have": needed, "directory_bytes": directory_bytes, "archive_bytes": size, "entries": len(new),
            "reused_entries": reused, "header_only_entries": header_only, "fetched_entries": fetched}


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--bytes", type=int, default=2_000_000)
    parser.add_argument("--compressible", type=float, default=0.5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--changed", type=float, default=5)
    parser.add_argument("--added", type=float, default=1)
    parser.add_argument("--removed", type=float, default=1)
    parser.add_argument("--top", default="Kestrune")
    parser.add_argument("--tools", default=",".join(TOOLS))
    args = parser.parse_args()

    tools = [t for t in args.tools.split(",") if t]
    for tool in tools:
        if tool not in TOOLS:
            fail(f"unknown tool {tool} (known: {', '.join(TOOLS)})")
        program(tool)
    if args.files < 1 or args.bytes < 0 or not 0 <= args.compressible <= 1:
        fail("--files must be at least 1, --bytes at least 0, --compressible from 0 to 1")
    if args.changed + args.removed > 100:
        fail("--changed and --removed together cannot exceed 100 %")
    if "/" in args.top or args.top in ("", ".", ".."):
        fail("--top must be a single folder name")
    if os.path.exists(args.out) and os.listdir(args.out):
        fail(f"{args.out} is not empty")
    os.makedirs(args.out, exist_ok=True)
    # Readable by the servers' user when we run as root, like a published folder.
    os.chmod(args.out, 0o755)
    old_umask = os.umask(0o022)

    rng = random.Random(args.seed)
    release1 = plan_release1(rng, args.files, args.bytes, args.compressible)
    release2, changed, removed = plan_release2(rng, release1, args.changed, args.added, args.removed)
    dirs = {name: os.path.join(args.out, name) for name in ("release1", "release2")}
    write_release(os.path.join(dirs["release1"], args.top), release1, RELEASE1_TIME)
    write_release(os.path.join(dirs["release2"], args.top), release2, RELEASE2_TIME)

    archives = {}
    for tool in tools:
        os.makedirs(os.path.join(args.out, tool))
        paths = {name: os.path.join(args.out, tool, name + ".zip")
                 for name in ("release1", "release2", "release1-again", "release1-touched")}
        top1 = os.path.join(dirs["release1"], args.top)
        set_times(top1, release1, RELEASE1_TIME)
        make_archive(tool, dirs["release1"], args.top, paths["release1"])
        make_archive(tool, dirs["release2"], args.top, paths["release2"])
        set_times(top1, release1, AGAIN_TIME)
        make_archive(tool, dirs["release1"], args.top, paths["release1-again"])
        set_times(top1, release1, TOUCHED_TIME, mtime=TOUCHED_TIME)
        make_archive(tool, dirs["release1"], args.top, paths["release1-touched"])
        set_times(top1, release1, RELEASE1_TIME)
        archives[tool] = {name: {"path": os.path.abspath(path), "size": os.path.getsize(path), "sha256": digest(path)}
                          for name, path in paths.items()}
    os.umask(old_umask)

    updates = []
    for tool in tools:
        for target in ("release2", "release1-again", "release1-touched"):
            figures = cannot_have(archives[tool]["release1"]["path"], archives[tool][target]["path"])
            updates.append({"tool": tool, "from": "release1", "to": target, **figures})

    summary = {
        "folder": os.path.abspath(args.out),
        "top": args.top,
        "seed": args.seed,
        "release1": {"files": len(release1), "bytes": sum(e["size"] for e in release1.values())},
        "release2": {"files": len(release2), "bytes": sum(e["size"] for e in release2.values()),
                     "changed": changed, "removed": removed, "added": sorted(set(release2) - set(release1))},
        "archives": archives,
        "updates": updates,
    }
    with open(os.path.join(args.out, "releases.json"), "w") as out:
        json.dump(summary, out, indent=1, sort_keys=True)
        out.write("\n")
    print(f"{'tool':<8} {'update':<28} {'entries':>7} {'reused':>7} {'header':>7} {'fetched':>7} "
          f"{'archive':>12} {'cannot have':>12}")
    for u in updates:
        print(f"{u['tool']:<8} {u['from'] + ' -> ' + u['to']:<28} {u['entries']:>7} {u['reused_entries']:>7} "
              f"{u['header_only_entries']:>7} {u['fetched_entries']:>7} {u['archive_bytes']:>12} {u['cannot_have']:>12}")


if __name__ == "__main__":
    main()
