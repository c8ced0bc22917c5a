#!/usr/bin/env python3
"""CTest check of the Cortex-M3 bench: the image builds with the target toolchain,
runs under qemu with the cycle model to its end without a harness error, every
region is paired with its figures, every row of the table gets figures, and the
calibration sequences give the published timings with zero-wait memory. No figure
is compared with a goal here (make bench reports those); this only keeps the bench
working.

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
    m = run_bench.measure_image(elf, args.build, "ctest", profile=False)
    rows, rates = m["rows"], m["rates"]
    empty = [r["title"] for r in rows if "group" not in r and not r["cycles"]]
    bad = [r["title"] for r in rows if r.get("cycles") and (r["insns"]["min"] <= 0 or
                                                            r["cycles"]["min"] < r["insns"]["min"])]
    print(run_bench.table_markdown(rows))
    print(run_bench.calibration_markdown(m["regions"]))
    print(f"{len(m['regions'])} regions, rates {sorted(rates)}, pulses {sum(t['pulses'] for t in m['timing'].values())}")
    # Sequences whose published figure is one number must come out at it.
    off = []
    for name, text, published in run_bench.CALIBRATION:
        if published.isdigit():
            ram = run_bench.stat_of(m["regions"], [f"cal:{name}:ram"], "min")
            base = run_bench.stat_of(m["regions"], ["cal:base:ram"], "min")
            if ram is None or base is None or ram - base != int(published):
                off.append(text)
    if empty or bad or len(rates) < 7 or off or len(m["timing"]) != 6:
        print(f"rows without figures: {empty}; rows with bad figures: {bad}; calibration off: {off}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
