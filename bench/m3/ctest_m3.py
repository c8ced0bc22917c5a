#!/usr/bin/env python3
"""CTest check of the Cortex-M3 bench: the image builds with the target toolchain,
runs under qemu to its end without a harness error, every region is paired with a
count, and every row of the table gets figures. No figure is compared with a goal
here (make bench reports those); this only keeps the bench working.

    ctest_m3.py --root SOURCE_DIR --build BUILD_DIR
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    subprocess.run(["cmake", "-S", os.path.join(args.root, "bench/m3"), "-B", args.build,
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(args.root, "cmake/arm-none-eabi.cmake")],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", args.build, "-j", "4"], check=True, stdout=subprocess.DEVNULL)
    elf = os.path.join(args.build, "bench_m3.elf")
    lines, counts = run_bench.run_image(elf, args.build, "ctest", profile=False)
    regions, rates, frame = run_bench.pair(lines, counts)
    rows, goals = run_bench.summarise(regions, rates)
    empty = [r["title"] for r in rows if "group" not in r and not r["stats"]]
    bad = [r["title"] for r in rows if r.get("stats") and r["stats"]["min"] <= 0]
    print(run_bench.table_markdown(rows))
    print(f"{len(regions)} regions, frame {frame}, rates {sorted(rates)}")
    if empty or bad or len(rates) < 7 or not 0 < frame < 20:
        print(f"rows without figures: {empty}; rows with non-positive figures: {bad}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
