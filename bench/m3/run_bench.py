#!/usr/bin/env python3
"""Runs the Cortex-M3 benchmark image under qemu with the counting plugin and turns
the counts into the budget table.

    run_bench.py --elf build/bench-m3/bench_m3.elf [--elf-alt NAME=ELF] --work DIR
                 [--profile] [--json OUT.json] [--markdown OUT.md]

Steps: build the plugin with the host compiler; repoint the receive path's USART1
block address to the RAM block `bench_usart1` (netduino2 has no USART at the
STM32F103's address; the instructions stay the chip's); run qemu; pair the n-th
count with the n-th region label the image printed; take out the calibration
region; print the table. Exit status 1 when the image failed or the run is unusable.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CPU_HZ = 72_000_000
USART1_BASE = 0x40013800
# Functions whose literal pools hold the USART1 base for the receive path.
RECEIVE_PATH = ("USART1_IRQHandler", "get_serial_command")
NM = "arm-none-eabi-nm"
QEMU = "qemu-system-arm"
QEMU_TIMEOUT_S = 900

# Rows of the table: title, rate key (RATE line of the image), label selector.
# A selector is a list of label patterns "a:b:c" where "*" matches any field.
ROWS = [
    ("Step tick (TIM8_UP_IRQHandler)", None, None),
    ("fetch: block start and its first step", "step_tick", ["step:fetch:*:*"]),
    ("accelerate", "step_tick", ["step:accelerate:*:*"]),
    ("cruise, no extruder step", "step_tick", ["step:cruise:noE:*"]),
    ("cruise, extruder step, one filament", "step_tick", ["step:cruise:E:single"]),
    ("cruise, extruder step, 50/30/20 mix", "step_tick", ["step:cruise:E:mix"]),
    ("cruise, extruder step, height gradient", "step_tick", ["step:cruise:E:gradient"]),
    ("decelerate", "step_tick", ["step:decelerate:*:*"]),
    ("release: last step of a block", "step_tick", ["step:release:*:*"]),
    ("any branch, extruder step, height gradient", "step_tick", ["step:*:E:gradient"]),
    ("mixing-change block", "step_tick", ["step:mixchange:*:*"]),
    ("extruder step, gradient step worked out in the tick (height moved unpublished)", "step_tick",
     ["gradient-worked-out:E"]),
    ("idle: empty ring (1 kHz)", None, ["step:idle:*:*"]),
    ("Homing tick (TIM8_UP_IRQHandler while homing)", None, None),
    ("no tower steps", "homing_tick", ["home:0"]),
    ("one tower steps", "homing_tick", ["home:1"]),
    ("two towers step", "homing_tick", ["home:2"]),
    ("three towers step", "homing_tick", ["home:3"]),
    ("Segmenter: one delta segment (calculate_delta + Plan_buffer_line + look-ahead)", None, None),
    ("empty ring", "segment", ["segment:empty"]),
    ("full ring (61 queued, 62 after)", "segment", ["segment:full"]),
    ("Processing_command, typical G1 line (empty ring)", None, None),
    ("whole line", None, ["g1"]),
    ("per segment queued", "segment", ["g1/segment"]),
    ("Temperature tick (TIM6_IRQHandler)", None, None),
    ("taking samples", "temperature_tick", ["temp:sample"]),
    ("no sample, no control", "temperature_tick", ["temp:idle"]),
    ("tick with the control pass", "control_pass", ["temp:control"]),
    ("control pass alone (Gloabl_temperature_control)", "control_pass", ["control"]),
    ("System tick (TIM5_IRQHandler; menu not measured)", None, None),
    ("plain tick", "system_tick", ["systick:plain"]),
    ("status-redraw tick", "system_tick", ["systick:redraw"]),
    ("Serial intake (get_serial_command), per received byte", None, None),
    ("ordinary byte", "serial_byte", ["serial:byte"]),
    ("byte inside a comment", "serial_byte", ["serial:comment"]),
    ("line end, numbered line with checksum", "serial_byte", ["serial:end-numbered"]),
    ("line end, unnumbered line", "serial_byte", ["serial:end"]),
    ("line end of a comment line", "serial_byte", ["serial:end-comment"]),
    ("USART1_IRQHandler (intake plus the handler's own tests)", None, None),
    ("ordinary byte", "serial_byte", ["usart:byte"]),
    ("line end, numbered line with checksum", "serial_byte", ["usart:end-numbered"]),
]

# Goals in instructions: title, selector, statistic, limit.
GOALS = [
    ("worst step tick of the prints", ["step:*:*:*"], "max", 250),
    ("worst step tick, one filament or a fixed mix", ["step:*:*:single", "step:*:*:mix"], "max", 250),
    ("cruise tick, any", ["step:cruise:*:*"], "max", 120),
    ("cruise tick, any", ["step:cruise:*:*"], "median", 120),
    ("cruise tick, one filament (the built-in mix)", ["step:cruise:*:single"], "max", 120),
    ("cruise tick without an extruder step", ["step:cruise:noE:*"], "max", 120),
    ("cruise tick without an extruder step", ["step:cruise:noE:*"], "median", 120),
    ("delta segment on a full ring, median", ["segment:full"], "median", 15000),
    ("serial intake per ordinary byte", ["serial:byte"], "max", 40),
]

RATE_NOTES = {
    "step_tick": "max_feedrate x steps_per_mm of a tower",
    "segment": "delta_segments_per_sec",
    "homing_tick": "8 MHz / (HOMING_TIMER + 1)",
    "temperature_tick": "72 MHz / 73000",
    "control_pass": "once per temperature_sampling_period",
    "system_tick": "72 MHz / 7210",
    "serial_byte": "115200 baud, 10 bits per byte",
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, **kw)


def short_name(demangled):
    """A demangled name without its parameter list and without spaces."""
    name = demangled.replace("(anonymous namespace)::", "")
    return name.split("(")[0].replace(" ", "_") or demangled.replace(" ", "_")


def symbols(elf):
    """name -> (address, size) of the defined symbols, names without parameters."""
    out = run([NM, "-S", "-C", "--defined-only", elf], capture_output=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            addr, size, _kind, name = parts
            table.setdefault(short_name(name), (int(addr, 16), int(size, 16)))
        elif len(parts) == 3 and parts[1] in "tTdDbBrR":
            table.setdefault(short_name(parts[2]), (int(parts[0], 16), 0))
    return table


def function_list(elf, path):
    out = run([NM, "-S", "-C", "--defined-only", elf], capture_output=True).stdout
    with open(path, "w") as f:
        for line in out.splitlines():
            parts = line.split(None, 3)
            if len(parts) == 4 and parts[2] in "tTwW":
                name = short_name(parts[3])
                f.write(f"{parts[0]} {parts[1]} {name}\n")


def elf_sections(data):
    """(address, file offset, size) of the ELF32 little-endian sections with contents."""
    e_shoff, = struct.unpack_from("<I", data, 0x20)
    e_shentsize, e_shnum = struct.unpack_from("<HH", data, 0x2E)
    result = []
    for i in range(e_shnum):
        sh = struct.unpack_from("<IIIIIIIIII", data, e_shoff + i * e_shentsize)
        sh_type, sh_addr, sh_offset, sh_size = sh[1], sh[3], sh[4], sh[5]
        if sh_type == 1 and sh_addr:  # PROGBITS in the memory map
            result.append((sh_addr, sh_offset, sh_size))
    return result


def patch_receive_path(elf, patched):
    syms = symbols(elf)
    if "bench_usart1" not in syms:
        sys.exit("bench_usart1 missing from the image")
    target = syms["bench_usart1"][0]
    data = bytearray(open(elf, "rb").read())
    sections = elf_sections(data)
    for name in RECEIVE_PATH:
        if name not in syms:
            sys.exit(f"{name} missing from the image")
        start, size = syms[name]
        start &= ~1
        hits = 0
        for addr, off, sec_size in sections:
            if addr <= start < addr + sec_size:
                for a in range(start + (-start % 4), start + size, 4):
                    o = off + (a - addr)
                    if struct.unpack_from("<I", data, o)[0] == USART1_BASE:
                        struct.pack_into("<I", data, o, target)
                        hits += 1
        if hits == 0:
            sys.exit(f"no USART1 base in the literal pool of {name}: cannot feed the intake")
    open(patched, "wb").write(data)


def build_plugin(work):
    lib = os.path.join(work, "libcount.so")
    src = os.path.join(HERE, "count_plugin.c")
    if not os.path.exists(lib) or os.path.getmtime(lib) < os.path.getmtime(src):
        run(["gcc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", src, "-o", lib])
    return lib


def run_image(elf, work, tag, profile):
    lib = build_plugin(work)
    patched = os.path.join(work, f"{tag}.patched.elf")
    patch_receive_path(elf, patched)
    syms = symbols(patched)
    counts = os.path.join(work, f"{tag}.counts")
    console = os.path.join(work, f"{tag}.console")
    plugin = f"{lib},begin={syms['bench_region_begin'][0]:#x},end={syms['bench_region_end'][0]:#x},out={counts}"
    if profile:
        funcs = os.path.join(work, f"{tag}.funcs")
        function_list(patched, funcs)
        plugin += f",funcs={funcs}"
    cmd = [QEMU, "-M", "netduino2", "-display", "none", "-monitor", "none", "-serial", "null",
           "-chardev", f"file,id=semihost,path={console}",
           "-semihosting-config", "enable=on,target=native,chardev=semihost",
           "-kernel", patched, "-plugin", plugin]
    proc = subprocess.run(cmd, timeout=QEMU_TIMEOUT_S, stdin=subprocess.DEVNULL)
    lines = open(console).read().splitlines()
    errors = [l for l in lines if l.startswith("ERROR") or l.startswith("FAULT")]
    if proc.returncode != 0 or errors:
        for l in errors:
            print(l, file=sys.stderr)
        sys.exit(f"{tag}: the benchmark image failed (exit status {proc.returncode})")
    return lines, open(counts).read().splitlines()


def pair(lines, count_lines):
    """[(label, value, count, profile)] in region order, and the rates."""
    labels, rates = [], {}
    for l in lines:
        if l.startswith("R "):
            parts = l.split()
            labels.append((parts[1], int(parts[2]) if len(parts) > 2 else None))
        elif l.startswith("RATE "):
            _, name, value = l.split()
            rates[name] = float(value)
    counts, profiles = [], []
    for l in count_lines:
        if l.startswith("#"):
            if "unbalanced" in l:
                sys.exit("region markers unbalanced")
        elif l.startswith("  "):
            name, n = l.split()
            profiles[-1][name] = int(n)
        else:
            counts.append(int(l))
            profiles.append({})
    if len(counts) != len(labels):
        sys.exit(f"{len(counts)} counts but {len(labels)} region labels")
    if labels[0][0] != "calibration":
        sys.exit("the first region must be the calibration")
    # The calibration region calls a function of one instruction (bx lr): the
    # rest is the region's fixed frame, taken out of every figure.
    frame = counts[0] - 1
    regions = [(lab, val, c - frame, p) for (lab, val), c, p in zip(labels[1:], counts[1:], profiles[1:])]
    return regions, rates, frame


def matches(label, patterns):
    for pat in patterns:
        a, b = pat.split(":"), label.split(":")
        if len(a) == len(b) and all(x == "*" or x == y for x, y in zip(a, b)):
            return True
    return False


def select(regions, patterns):
    if patterns == ["g1/segment"]:
        return [c / v for lab, v, c, _ in regions if lab == "g1" and v]
    return [c for lab, _, c, _ in regions if matches(lab, patterns)]


def stats(values):
    if not values:
        return None
    return {"n": len(values), "min": min(values), "median": statistics.median(values),
            "max": max(values)}


def summarise(regions, rates):
    rows = []
    for title, rate_key, patterns in ROWS:
        if patterns is None:
            rows.append({"group": title})
            continue
        s = stats(select(regions, patterns))
        row = {"title": title, "rate_key": rate_key, "stats": s}
        if rate_key and s:
            rate = rates[rate_key]
            row["rate"] = rate
            row["share_median"] = s["median"] * rate / CPU_HZ
            row["share_max"] = s["max"] * rate / CPU_HZ
        rows.append(row)
    goals = []
    for title, patterns, stat, limit in GOALS:
        s = stats(select(regions, patterns))
        value = s[stat] if s else None
        goals.append({"title": title, "stat": stat, "limit": limit, "value": value,
                      "met": value is not None and value <= limit})
    return rows, goals


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float) and not v.is_integer():
        return f"{v:,.1f}"
    return f"{int(v):,}"


def rate_text(rate):
    return f"{rate:,.0f}/s" if rate >= 10 else f"{rate:.3f}/s"


def table_markdown(rows, alt=None):
    """alt: {name: rows} of other builds, shown as an extra median column each."""
    alt = alt or {}
    head = "| path | n | min | median | max | rate | median share | max share |"
    sep = "|---|---:|---:|---:|---:|---:|---:|---:|"
    for name in alt:
        head += f" median {name} |"
        sep += "---:|"
    out = [head, sep]
    for i, row in enumerate(rows):
        if "group" in row:
            out.append(f"| **{row['group']}** |" + " |" * (7 + len(alt)))
            continue
        s = row["stats"]
        if s is None:
            cells = ["-"] * 4
        else:
            cells = [str(s["n"]), fmt(s["min"]), fmt(s["median"]), fmt(s["max"])]
        rate = rate_text(row["rate"]) if "rate" in row else "-"
        sm = f"{100 * row['share_median']:.2f} %" if "share_median" in row else "-"
        sx = f"{100 * row['share_max']:.2f} %" if "share_max" in row else "-"
        line = f"| {row['title']} | " + " | ".join(cells) + f" | {rate} | {sm} | {sx} |"
        for name, alt_rows in alt.items():
            a = alt_rows[i].get("stats")
            line += f" {fmt(a['median']) if a else '-'} |"
        out.append(line)
    return "\n".join(out)


def goals_markdown(goals):
    out = ["| goal | measured | limit | |", "|---|---:|---:|---|"]
    for g in goals:
        out.append(f"| {g['title']} ({g['stat']}) | {fmt(g['value'])} | {g['limit']:,} | "
                   f"{'met' if g['met'] else '**missed**'} |")
    return "\n".join(out)


def profile_markdown(regions, wanted, top=8):
    """Mean instructions per region spent in each function, for the chosen rows."""
    out = []
    for title, patterns in wanted:
        chosen = [p for lab, _, _, p in regions if matches(lab, patterns)]
        if not chosen or not any(chosen):
            continue
        total = {}
        for p in chosen:
            for name, n in p.items():
                total[name] = total.get(name, 0) + n
        mean = sorted(((n / len(chosen), name) for name, n in total.items()), reverse=True)
        whole = sum(n for n, _ in mean)
        parts = ", ".join(f"`{name}` {n:,.0f}" for n, name in mean[:top])
        out.append(f"- {title} (mean {whole:,.0f}): {parts}")
    return "\n".join(out)


PROFILED = [
    ("fetch", ["step:fetch:*:*"]),
    ("accelerate", ["step:accelerate:*:*"]),
    ("cruise with extruder step, gradient", ["step:cruise:E:gradient"]),
    ("decelerate", ["step:decelerate:*:*"]),
    ("segment on a full ring", ["segment:full"]),
    ("segment on an empty ring", ["segment:empty"]),
    ("typical G1 line", ["g1"]),
    ("control pass", ["control"]),
    ("serial line end, numbered", ["serial:end-numbered"]),
    ("homing tick, three towers", ["home:3"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--elf-alt", action="append", default=[], help="NAME=ELF, another build")
    ap.add_argument("--work", required=True)
    ap.add_argument("--profile", action="store_true", help="also attribute counts to functions")
    ap.add_argument("--json", help="write the figures here")
    ap.add_argument("--markdown", help="write the tables here (markdown)")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    for tool in (QEMU, NM, "gcc"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found")

    lines, count_lines = run_image(args.elf, args.work, "main", args.profile)
    regions, rates, frame = pair(lines, count_lines)
    rows, goals = summarise(regions, rates)
    alt = {}
    for option in args.elf_alt:
        name, elf = option.split("=", 1)
        l2, c2 = run_image(elf, args.work, name, False)
        r2, rates2, _ = pair(l2, c2)
        alt[name] = summarise(r2, rates2)[0]

    table = table_markdown(rows, {n: r for n, r in alt.items()})
    goal_table = goals_markdown(goals)
    rate_lines = "\n".join(f"- {k}: {rate_text(v)} ({RATE_NOTES.get(k, '')}, "
                           f"{CPU_HZ / v:,.0f} cycles per call at 72 MHz)" for k, v in rates.items())
    profile = profile_markdown(regions, PROFILED) if args.profile else ""
    print(table)
    print()
    print(goal_table)
    if profile:
        print()
        print(profile)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("<!-- m3-table -->\n" + table + "\n<!-- m3-goals -->\n" + goal_table +
                    "\n<!-- m3-rates -->\n" + rate_lines + "\n<!-- m3-profile -->\n" + profile + "\n")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"frame": frame, "rates": rates, "rows": rows, "goals": goals,
                       "alt": alt, "regions": len(regions)}, f, indent=1)


if __name__ == "__main__":
    main()
