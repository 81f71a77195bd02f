#!/usr/bin/env python3
"""`lumbrisk classify --json` over a corpus of real PE images, side by side with the job's floor
(bench/classify_floor: open, map, headers, sections, CLR directory, every export name, no safety)
and with pefile (fast_load, then the export and CLR directories). Whole processes, best of N runs
each, interleaved so that a busy machine slows all three alike.

usage: classify_vs_floor.py BUILD_DIR [--runs N] [ROOT...]
The default roots are where Debian puts mingw-w64's, Wine's and Mono's images.
"""
import argparse
import collections
import glob
import json
import os
import shutil
import subprocess
import sys
import time

DEFAULT_ROOTS = (glob.glob("/usr/lib/gcc/*mingw*") + glob.glob("/usr/*mingw*") +
                 ["/usr/lib/x86_64-linux-gnu/wine", "/usr/lib/i386-linux-gnu/wine", "/usr/lib/mono"])

PEFILE_SCRIPT = r"""
import sys, pefile
DIRS = [pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR"]]
for path in sys.argv[1:]:
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=DIRS)
        pe.close()
    except Exception:
        pass
"""


def corpus(roots):
    """Every regular file under the roots that starts with MZ, each once."""
    seen = set()
    files = []
    for root in roots:
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                real = os.path.realpath(path)
                if real in seen:
                    continue
                try:
                    with open(path, "rb") as f:
                        if f.read(2) != b"MZ":
                            continue
                except OSError:
                    continue
                seen.add(real)
                files.append(path)
    return sorted(files)


def pefile_python():
    """An interpreter that imports pefile (Debian's python3-pefile serves /usr/bin/python3, which
    need not be the python3 on PATH), installing the package once if need be; None if none can."""
    candidates = [sys.executable, "/usr/bin/python3"]
    def first():
        for python in candidates:
            if os.path.exists(python) and subprocess.run([python, "-c", "import pefile"],
                                                         capture_output=True).returncode == 0:
                return python
        return None
    found = first()
    if found is None and os.geteuid() == 0 and shutil.which("apt-get"):
        print("installing python3-pefile for the comparison ...", flush=True)
        subprocess.run(["apt-get", "install", "-y", "-q", "python3-pefile"], capture_output=True)
        found = first()
    return found


def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')[:400]}")
    return elapsed, done.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("roots", nargs="*")
    args = parser.parse_args()
    lumbrisk = os.path.join(args.build_dir, "host", "lumbrisk")
    floor = os.path.join(args.build_dir, "bench", "classify_floor")
    files = corpus(args.roots or DEFAULT_ROOTS)
    if not files:
        sys.exit("no PE files under the roots")
    size = sum(os.path.getsize(f) for f in files)

    # The two must agree on every file's kind before their times mean anything.
    _, out = timed([floor] + files)
    floor_kinds = collections.Counter({int(line.split()[1].rstrip(":")): int(line.split()[2])
                                       for line in out.decode().splitlines()})
    _, out = timed([lumbrisk, "classify", "--json"] + files)
    ours = collections.Counter(item["kinds"] for item in json.loads(out))
    print(f"{len(files)} files, {size / 2**20:.1f} MiB; kinds: " +
          ", ".join(f"{k}: {n}" for k, n in sorted(ours.items())))
    if ours != floor_kinds:
        print(f"WARNING: the floor counts other kinds: {dict(sorted(floor_kinds.items()))}")

    commands = {"floor": [floor] + files, "lumbrisk": [lumbrisk, "classify", "--json"] + files}
    python = pefile_python()
    if python:
        commands["pefile"] = [python, "-c", PEFILE_SCRIPT] + files
    else:
        print("pefile: not installed and cannot be installed here (python3-pefile); its row is skipped")
    best = {name: float("inf") for name in commands}
    for _ in range(args.runs):
        for name, command in commands.items():
            best[name] = min(best[name], timed(command)[0])

    print(f"best of {args.runs} runs, whole processes:")
    print(f"  floor (bench/classify_floor)   {best['floor'] * 1e3:8.1f} ms  1.00")
    print(f"  lumbrisk classify --json       {best['lumbrisk'] * 1e3:8.1f} ms  {best['lumbrisk'] / best['floor']:.2f}x the floor")
    if "pefile" in best:
        print(f"  pefile                         {best['pefile'] * 1e3:8.1f} ms  "
              f"{best['pefile'] / best['lumbrisk']:.1f}x lumbrisk's time")


if __name__ == "__main__":
    main()
