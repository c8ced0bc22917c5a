#!/usr/bin/env python3
"""`make bench`: Cortex-M3 instruction counts, host benchmarks and the simulator's
speed, printed and written to docs/performance.md.

    report.py --root . --host-build build/host --out docs/performance.md [--quick]

1. Builds the benchmark image with the target toolchain: with the firmware image's
   -Os (the figures), with -O2 (a comparison column), and once with the chip's
   APB2 addresses, which must run the same instructions, under build/.
2. Runs the first two under qemu with the counting plugin and its cycle model
   (run_bench.py), with a profile by function for the -Os image.
3. Runs the host benchmarks (bench_host, Google Benchmark) of the host build.
4. Streams a generated slicer-like file of about an hour of printing through
   `printer-sim --send` and reports simulated seconds per wall second.
5. Fills bench/m3/performance.md.in and writes the result.
"""
import argparse
import datetime
import json
import math
import os
import platform
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run_bench  # noqa: E402

SIM_PRINT_SECONDS = 3600  # the generated file's printing time at its feed rates


def sh(cmd, **kw):
    print("+ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd, check=True, text=True, **kw)


def build_image(root, build, opt, extra=()):
    sh(["cmake", "-S", os.path.join(root, "bench/m3"), "-B", build,
        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(root, "cmake/arm-none-eabi.cmake"),
        "-DBENCH_OPT=" + opt, *extra], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build, "-j", str(min(8, os.cpu_count() or 1))], stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench_m3.elf")


def same_instructions(a, b):
    """Whether two images run the same instructions function by function (the
    mnemonics; constants and addresses may differ)."""
    def listing(elf):
        out = subprocess.run([run_bench.OBJDUMP, "-d", "--no-show-raw-insn", elf], check=True, text=True,
                             capture_output=True).stdout
        rows, func = [], ""
        for line in out.splitlines():
            m = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
            if m:
                func = m.group(1)
            elif re.match(r"^ +[0-9a-f]+:\t", line):
                rows.append((func, line.split("\t")[1].split()[0] if "\t" in line else ""))
        return rows
    return listing(a) == listing(b)


def m3_figures(root, build, work):
    elf = build_image(root, os.path.join(build, "bench-m3"), "-Os")
    elf_o2 = build_image(root, os.path.join(build, "bench-m3-O2"), "-O2")
    # The image has the APB2 block in RAM; the same code with the chip's addresses
    # must run the same instructions.
    elf_chip = build_image(root, os.path.join(build, "bench-m3-chip"), "-Os",
                           ["-DBENCH_APB2_BASE=0x40010000u", "-DBENCH_DMA2_BASE=0x40020400u"])
    if not same_instructions(elf, elf_chip):
        sys.exit("the image with APB2 in RAM runs other instructions than with the chip's addresses")
    m = run_bench.measure_image(elf, work, "Os", profile=True)
    o2 = run_bench.measure_image(elf_o2, work, "O2", profile=False)
    rates = m["rates"]
    return {
        "table": run_bench.table_markdown(m["rows"], {"-O2": o2["rows"]}),
        "goals": run_bench.goals_markdown(m["goals"]),
        "goals_o2": run_bench.goals_markdown(o2["goals"]),
        "budget": run_bench.budget_markdown(m["derived"]),
        "holdoff": run_bench.holdoff_markdown(m["derived"]),
        "waits": run_bench.waits_markdown(m["regions"]),
        "pulses": run_bench.pulse_markdown(m["timing"]),
        "calibration": run_bench.calibration_markdown(m["regions"]),
        "operands": m["operands"],
        "rate_at_half": f"{m['derived'].get('rate_at_half', 0):,.0f}",
        "rates": "\n".join(
            f"- {run_bench.RATE_NOTES.get(k, k)}: {run_bench.rate_text(v)}, "
            f"{run_bench.CPU_HZ / v:,.0f} cycles per call at 72 MHz" for k, v in rates.items()),
        "profile": run_bench.profile_markdown(m["regions"], run_bench.PROFILED),
        "primitives": primitives_markdown(m["regions"]),
        "sd_reads": run_bench.sd_reads_markdown(m["sd_reads"]),
        "regions": len(m["regions"]),
    }


def primitives_markdown(regions):
    rows = ["| operation | instructions (min / median / max) | cycles (min / median / max) |", "|---|---|---|"]
    seen = []
    for r in regions:
        if r.label.startswith("prim:") and r.label not in seen:
            seen.append(r.label)
    for lab in seen:
        si = run_bench.stats(run_bench.select(regions, [lab], "insns"))
        sc = run_bench.stats(run_bench.select(regions, [lab], "cycles"))
        rows.append(f"| `{lab[5:].replace('_', ' ')}` | {run_bench.fmt(si['min'])} / "
                    f"{run_bench.fmt(si['median'])} / {run_bench.fmt(si['max'])} | {run_bench.fmt(sc['min'])} / "
                    f"{run_bench.fmt(sc['median'])} / {run_bench.fmt(sc['max'])} |")
    return "\n".join(rows)


# ---------------------------------------------------------------- host benchmarks
def host_figures(host_build, work):
    exe = os.path.join(host_build, "bench", "bench_host")
    if not os.path.exists(exe):
        return "(bench_host was not built: Google Benchmark missing)"
    out = os.path.join(work, "host.json")
    sh([exe, "--benchmark_format=console", f"--benchmark_out={out}", "--benchmark_out_format=json",
        "--benchmark_min_time=0.2"], stdout=subprocess.DEVNULL)
    data = json.load(open(out))
    rows = ["| benchmark | time per iteration | iterations | counters |", "|---|---:|---:|---|"]
    for b in data["benchmarks"]:
        unit = b.get("time_unit", "ns")
        counters = ", ".join(
            f"{k} {v:,.0f}/s" if k in ("items_per_second", "blocks") else f"{k} {v:,.3g}"
            for k, v in b.items()
            if k not in ("name", "run_name", "run_type", "repetitions", "repetition_index",
                         "threads", "iterations", "real_time", "cpu_time", "time_unit",
                         "family_index", "per_family_instance_index", "aggregate_name",
                         "label", "error_occurred", "error_message")
            and isinstance(v, (int, float)))
        rows.append(f"| `{b['name']}` | {b['cpu_time']:,.1f} {unit} | {b['iterations']:,} | {counters} |")
    ctx = data.get("context", {})
    head = (f"Host: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz; the "
            "firmware built as the host tree (RelWithDebInfo, -O2); Google Benchmark as packaged "
            f"(it reports its own build as {ctx.get('library_build_type', '?')}).")
    return head + "\n\n" + "\n".join(rows)


# ---------------------------------------------------------------- simulator speed
def slicer_file(path):
    """About SIM_PRINT_SECONDS of printing: layers of a 40 mm square part (two
    perimeters, infill lines at 2 mm spacing) with travels, as a slicer writes it."""
    lines = ["; generated for the simulator speed benchmark", "G28", "G90", "M82", "G92 E0",
             "G1 Z0.3 F6000"]
    t, e, z, layer = 0.0, 0.0, 0.3, 0
    x, y = 0.0, 0.0

    def move(nx, ny, feed, extrude):
        nonlocal t, e, x, y
        d = math.hypot(nx - x, ny - y)
        t += d / (feed / 60.0)
        if extrude:
            e += d * 0.033
            lines.append(f"G1 X{nx:.3f} Y{ny:.3f} E{e:.5f} F{feed}")
        else:
            lines.append(f"G0 X{nx:.3f} Y{ny:.3f} F{feed}")
        x, y = nx, ny

    while t < SIM_PRINT_SECONDS:
        lines.append(f";LAYER:{layer}")
        for inset in (0.0, 0.45):
            h = 20.0 - inset
            move(-h, -h, 9000, False)
            for cx, cy in ((h, -h), (h, h), (-h, h), (-h, -h)):
                move(cx, cy, 2400, True)
        k, right = -19.0, True
        while k <= 19.0:  # infill: lines across at 2 mm spacing, alternating
            move(-19.0 if right else 19.0, k, 9000, False)
            move(19.0 if right else -19.0, k, 3600, True)
            k += 2.0
            right = not right
        layer += 1
        z += 0.2
        lines.append(f"G1 Z{z:.2f} F6000")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return t, len(lines)


def sim_figures(host_build, work):
    exe = os.path.join(host_build, "sim", "printer-sim")
    if not os.path.exists(exe):
        return "(printer-sim was not built)"
    gcode = os.path.join(work, "one_hour.gcode")
    print_s, n_lines = slicer_file(gcode)
    start = time.monotonic()
    proc = subprocess.run([exe, "--send", gcode], text=True, capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=1800)
    wall = time.monotonic() - start
    report = (proc.stdout + proc.stderr).strip().splitlines()
    summary = next((l for l in reversed(report) if "virtual_s=" in l), "")
    m = re.search(r"virtual_s=([0-9.]+)", summary)
    virtual = float(m.group(1)) if m else None
    text = [f"- file: {n_lines:,} lines, {print_s:,.0f} s of moves at their feed rates "
            "(homing, two perimeters and infill lines per layer of a 40 mm square)",
            f"- `printer-sim --send`: exit status {proc.returncode}, wall time {wall:,.1f} s"]
    if summary:
        text.append(f"- its report: `{summary.strip()}`")
    if virtual:
        text.append(f"- **{virtual / wall:,.0f} simulated seconds per wall second**; "
                    f"one hour of printing simulates in {3600 * wall / virtual:,.1f} s")
    return "\n".join(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--host-build", default="build/host")
    ap.add_argument("--out", default="docs/performance.md")
    ap.add_argument("--build", help="build directory of the images (default ROOT/build)")
    ap.add_argument("--skip-host", action="store_true", help="instruction counts only")
    args = ap.parse_args()
    root = os.path.abspath(args.root)
    build = os.path.abspath(args.build) if args.build else os.path.join(root, "build")
    work = os.path.join(build, "bench")
    os.makedirs(work, exist_ok=True)

    m3 = m3_figures(root, build, work)
    print(m3["table"] + "\n\n" + m3["goals"] + "\n\n" + m3["budget"])
    host = sim = "(not run: --skip-host)"
    if not args.skip_host:
        host = host_figures(os.path.join(root, args.host_build), work)
        sim = sim_figures(os.path.join(root, args.host_build), work)
        print("\n" + host + "\n\n" + sim)

    template = open(os.path.join(HERE, "performance.md.in")).read()
    values = dict(m3)
    values.update(host=host, sim=sim, date=datetime.date.today().isoformat(),
                  machine=f"{platform.machine()}, {os.cpu_count()} CPUs")
    text = re.sub(r"@(\w+)@", lambda mm: str(values[mm.group(1)]), template)
    with open(os.path.join(root, args.out), "w") as f:
        f.write(text)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
