#!/usr/bin/env python3
"""Runs the Cortex-M3 benchmark image under qemu with the counting plugin and turns
the counts into the budget table.

    run_bench.py --elf build/bench-m3/bench_m3.elf [--elf-alt NAME=ELF] --work DIR
                 [--profile] [--json OUT.json] [--markdown OUT.md]

Steps: build the plugin with the host compiler; run qemu with the plugin and the
register log of the image's multiplies and divides; pair the n-th region of the plugin with
the n-th region label the image printed; check the step pulses' timing from the pin
log; print the tables. Exit status 1 when the image failed or the run is unusable.
"""
import argparse
import json
import math
import os
import shutil
import collections
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CPU_HZ = 72_000_000
# The STM32F103's APB2 block and where the benchmark image has it (netduino2.ld,
# BENCH_APB2_BASE in CMakeLists.txt).
APB2_LO, APB2_HI = 0x40010000, 0x40014000
APB2_MOVED = 0x20010000
DMA2_MOVED = 0x20014000  # DMA2 (0x40020400 on the chip), netduino2.ld
NM = "arm-none-eabi-nm"
OBJDUMP = "arm-none-eabi-objdump"
QEMU = "qemu-system-arm"
QEMU_TIMEOUT_S = 900
BENCH_CLOCK_MAGIC = 0x5C10C4A7  # semihost.h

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
    ("System tick (TIM5_IRQHandler) in a session at the panel", None, None),
    ("plain tick", "system_tick", ["systick:plain"]),
    ("a byte to the LCD", "system_tick", ["systick:writer"]),
    ("status-screen redraw (every 0.5 s)", "system_tick", ["systick:redraw"]),
    ("a press: the page it leaves looked up", "system_tick", ["systick:press"]),
    ("the page a press leaves drawn, in the next tick", "system_tick", ["systick:pressdraw"]),
    ("a detent on a menu list: drawn again", "system_tick", ["systick:detent"]),
    ("a detent on a value page: stepped, stored and drawn", "system_tick", ["systick:value"]),
    ("a list row's value, drawn in a tick after its list", "system_tick", ["systick:rowvalue"]),
    ("a detent on a jog page: its move queued, the page drawn", "system_tick", ["systick:jog"]),
    ("the 0.1 s check that asks the Mixer list or a jog page to be drawn again", "system_tick",
     ["systick:redrawcheck"]),
    ("the Mixer list or a jog page drawn again (every 0.1 s)", "system_tick", ["systick:mixer"]),
    ("the 10 s return to the status screen", "system_tick", ["systick:return"]),
    ("any tick of the session", "system_tick", ["systick:*"]),
    ("Encoder pin change (EXTI9_5_IRQHandler)", None, None),
    ("an edge of channel A time-stamped", None, ["exti:edge"]),
    ("Serial intake (get_serial_command), per received byte", None, None),
    ("ordinary byte", "serial_byte", ["serial:byte"]),
    ("byte inside a comment", "serial_byte", ["serial:comment"]),
    ("line end, numbered line with checksum", "serial_byte", ["serial:end-numbered"]),
    ("line end, unnumbered line", "serial_byte", ["serial:end"]),
    ("line end of a comment line", "serial_byte", ["serial:end-comment"]),
    ("USART1_IRQHandler (intake plus the handler's own tests)", None, None),
    ("ordinary byte", "serial_byte", ["usart:byte"]),
    ("line end, numbered line with checksum", "serial_byte", ["usart:end-numbered"]),
    ("SD print job: one 512-byte piece of a 5 MB file (f_lseek + f_read, twice)", None, None),
    ("512-byte clusters: next cluster, FAT entry from the FAT sector held", None, ["sd:512:next"]),
    ("512-byte clusters: next cluster, FAT sector read", None, ["sd:512:fat"]),
    ("512-byte clusters: any piece", None, ["sd:512:*"]),
    ("4 KB clusters: within the cluster of the last piece", None, ["sd:4096:inside"]),
    ("4 KB clusters: next cluster", None, ["sd:4096:next", "sd:4096:fat"]),
    ("4 KB clusters: any piece", None, ["sd:4096:*"]),
    ("the made-up card's own work in these: a data sector (nothing, as DMA)", None, ["sd:card:data"]),
    ("the made-up card's own work in these: building a FAT sector", None, ["sd:card:fat"]),
    ("SD print job: a line of the file cut out of its chunk (Get_command), lines of 28 bytes", None, None),
    ("a line inside the chunk", None, ["sdjob:line"]),
    ("a line that needs the next chunk (the chunk read and verified included)", None, ["sdjob:line:chunk"]),
    ("SD print job: one chunk read twice through two file objects and compared (Get_SD_Data_Buffer)", None, None),
    ("4 KB clusters: within the cluster of the chunk before", None, ["sdjob:chunk:inside"]),
    ("4 KB clusters: the first chunk of the next cluster", None, ["sdjob:chunk:next"]),
    ("the made-up card's own work in these: a sector of text, per read (DMA on the chip)", None,
     ["sdjob:card:text"]),
]

# Goals: a statistic of the regions a selector matches (cycles unless `field` says
# otherwise), or a figure `derive` works out; at most `limit`, or at least it.
GOALS = [
    {"title": "cruise tick without an extruder step, median", "select": ["step:cruise:noE:*"],
     "stat": "median", "limit": 160, "unit": "cycles"},
    {"title": "worst tick of the print path", "select": ["step:*:*:*"], "stat": "max", "limit": 400,
     "unit": "cycles"},
    {"title": "step tick's share at the fastest carriage rate (cruise ticks, max)", "derived": "share_fastest",
     "limit": 15, "unit": "%"},
    {"title": "highest step rate with the tick using at most half the processor (cruise median)",
     "derived": "rate_at_half", "limit": 200000, "unit": "steps/s", "at_least": True},
    {"title": "main loop's share left by all interrupts, worst case of the fastest print move",
     "derived": "main_loop_share", "limit": 40, "unit": "%", "at_least": True},
    {"title": "delta segments per second the main loop sustains on a full ring", "derived": "segments_per_sec",
     "limit": 1000, "unit": "segments/s", "at_least": True},
    {"title": "step pulse high, shortest", "derived": "pulse_high", "limit": 2, "unit": "µs", "at_least": True},
    {"title": "step pulse low, shortest", "derived": "pulse_low", "limit": 2, "unit": "µs", "at_least": True},
    {"title": "direction set-up before a rise, shortest", "derived": "pulse_setup", "limit": 1, "unit": "µs",
     "at_least": True},
    {"title": "delta segment on a full ring, median", "select": ["segment:full"], "stat": "median",
     "field": "insns", "limit": 15000, "unit": "instructions"},
    {"title": "serial intake per ordinary byte, max", "select": ["serial:byte"], "stat": "max", "field": "insns",
     "limit": 40, "unit": "instructions"},
    {"title": "temperature tick held off at worst (menu work included)", "derived": "holdoff_temperature_us",
     "limit": 1000, "unit": "µs"},
    {"title": "an encoder edge taken up at worst (its interrupt or the system tick's sample)",
     "derived": "encoder_edge_us", "limit": 1000, "unit": "µs"},
]

# Groups of ticks whose pulse waits the waits table counts.
WAIT_ROWS = [
    ("step ticks of the print path", ["step:*:*:*"]),
    ("fetch", ["step:fetch:*:*"]),
    ("accelerate", ["step:accelerate:*:*"]),
    ("cruise", ["step:cruise:*:*"]),
    ("decelerate", ["step:decelerate:*:*"]),
    ("release", ["step:release:*:*"]),
    ("homing ticks", ["home:*"]),
]

# The calibration sequences (bench_calib.cpp) and their published timings with
# zero-wait memory (the processor's instruction timing table and its notes on
# load and store pipelining); a range where the figure depends on the operands or
# the branch target.
CALIBRATION = [
    ("ldr_ldr", "LDR r0,[r1]; LDR r1,[r2]", "3"),
    ("ldr_str", "LDR r0,[r1,r12]; STR r0,[r3,#20]", "3"),
    ("ldr3", "LDR r0,[r1,r12]; LDR r1,[r2]; LDR r2,[r3,#4]", "4"),
    ("ldr_dep", "STR r1,[r1]; LDR r0,[r1]; LDR r1,[r0]", "5"),
    ("str_ldr", "STR r0,[r3]; LDR r0,[r3]", "3"),
    ("str_str", "STR r0,[r3]; STR r0,[r3,#4]", "2"),
    ("ldm4", "LDM r1,{r0,r2,r3,r12}", "5"),
    ("push_pop4", "PUSH {r0-r3}; POP {r0-r3}", "10"),
    ("branch", "B to the next but one (taken)", "2..4"),
    ("alu4", "ADDS; EORS; LSLS; SUBS", "4"),
    ("udiv_small", "MOVS; MOVS; UDIV 100/7", "4..14"),
    ("udiv_large", "MVN; MOVS; UDIV 0xFFFFFFFF/3", "4..14"),
    ("umull_small", "MOVS; MOVS; UMULL 100x7", "5..7"),
    ("umull_large", "MVN; MVN; UMULL 0xFFFFFFFF x 0xFFFFFFFF", "5..7"),
]

RATE_NOTES = {
    "step_tick": "max_feedrate x steps_per_mm of a tower",
    "segment": "delta_segments_per_sec",
    "homing_tick": "8 MHz / (HOMING_TIMER + 1)",
    "temperature_tick": "72 MHz / 73000",
    "control_pass": "once per temperature_sampling_period",
    "system_tick": "72 MHz / 7210",
    "menu_redraw": "menu redraws at a turn of 60 rpm (20 detents a revolution)",
    "lcd_byte": "bytes to the LCD for all of those redraws (84 each)",
    "row_value": "list rows' values of those redraws (4 each)",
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


def multiply_divide_sites(elf):
    """Addresses of the long multiplies and divisions, whose operands the model needs."""
    out = run([OBJDUMP, "-d", elf], capture_output=True).stdout
    sites = []
    for line in out.splitlines():
        parts = line.split("\t")
        if len(parts) >= 3 and parts[2].split(".")[0].strip() in ("udiv", "sdiv", "umull", "smull", "umlal", "smlal"):
            sites.append(int(parts[0].strip().rstrip(":"), 16))
    return sites


def build_plugin(work):
    lib = os.path.join(work, "libcount.so")
    src = os.path.join(HERE, "count_plugin.c")
    if not os.path.exists(lib) or os.path.getmtime(lib) < os.path.getmtime(src):
        run(["gcc", "-O2", "-Wall", "-Wextra", "-shared", "-fPIC", src, "-o", lib])
    return lib


def run_image(elf, work, tag, profile):
    lib = build_plugin(work)
    syms = symbols(elf)
    counts = os.path.join(work, f"{tag}.counts")
    console = os.path.join(work, f"{tag}.console")
    pins = os.path.join(work, f"{tag}.pins")
    regs = os.path.join(work, f"{tag}.regs")
    for name in ("bench_region_begin", "bench_region_end", "bench_irq_begin", "board_bench_clock",
                 "bench_ram_anchor", "bench_timeline", "pulse_wait_spin"):
        if name not in syms:
            sys.exit(f"{name} missing from the image")
    spin, spin_size = syms["pulse_wait_spin"]
    plugin = (f"{lib},begin={syms['bench_region_begin'][0]:#x},end={syms['bench_region_end'][0]:#x}"
              f",irq={syms['bench_irq_begin'][0]:#x},clock={syms['board_bench_clock'][0]:#x}"
              f",anchor={syms['bench_ram_anchor'][0]:#x},magic={BENCH_CLOCK_MAGIC:#x}"
              f",timeline={syms['bench_timeline'][0]:#x}"
              f",shadow={APB2_MOVED:#x}:{APB2_MOVED + APB2_HI - APB2_LO:#x},dma={DMA2_MOVED:#x}"
              f",spin={spin & ~1:#x}:{spin_size:#x},pins={pins},regs={regs},out={counts}")
    if os.environ.get("BENCH_TRACE"):  # a region's index: its instructions and cycles
        plugin += f",trace={os.environ['BENCH_TRACE']}:{os.path.join(work, tag + '.trace')}"
    if profile:
        funcs = os.path.join(work, f"{tag}.funcs")
        function_list(elf, funcs)
        plugin += f",funcs={funcs}"
    # Before each multiply or divide qemu writes the registers to `regs` (one
    # instruction per block, unchained, so that the record comes right before it).
    sites = ",".join(f"{a:#x}+4" for a in multiply_divide_sites(elf))
    open(regs, "w").close()
    cmd = [QEMU, "-M", "netduino2", "-display", "none", "-monitor", "none", "-serial", "null",
           "-chardev", f"file,id=semihost,path={console}",
           "-semihosting-config", "enable=on,target=native,chardev=semihost",
           "-singlestep", "-d", "cpu,nochain", "-dfilter", sites, "-D", regs,
           "-kernel", elf, "-plugin", plugin]
    proc = subprocess.run(cmd, timeout=QEMU_TIMEOUT_S, stdin=subprocess.DEVNULL)
    lines = open(console).read().splitlines()
    errors = [l for l in lines if l.startswith("ERROR") or l.startswith("FAULT")]
    if proc.returncode != 0 or errors:
        for l in errors:
            print(l, file=sys.stderr)
        sys.exit(f"{tag}: the benchmark image failed (exit status {proc.returncode})")
    if os.environ.get("BENCH_KEEP_REGS") is None:
        os.remove(regs)  # large, and of no use afterwards
    return lines, open(counts).read().splitlines()


Region = collections.namedtuple("Region", "label value insns cycles wait profile")


def pair(lines, count_lines):
    """[Region] in region order (the calibration region first), and the rates."""
    labels, rates = [], {}
    for l in lines:
        if l.startswith("R "):
            parts = l.split()
            labels.append((parts[1], int(parts[2]) if len(parts) > 2 else None))
        elif l.startswith("RATE "):
            _, name, value = l.split()
            rates[name] = float(value)
    figures, profiles = [], []
    for l in count_lines:
        if l.startswith("#"):
            if "unbalanced" in l:
                sys.exit("the counting plugin failed: " + l[2:])
        elif l.startswith("  "):
            name, n, c = l.split()
            profiles[-1][name] = (int(n), int(c))
        else:
            figures.append(tuple(int(x) for x in l.split()))
            profiles.append({})
    if len(figures) != len(labels):
        sys.exit(f"{len(figures)} regions counted but {len(labels)} region labels")
    if labels[0][0] != "calibration" or figures[0][0] != 1:
        sys.exit("the first region must be the calibration, a function of one instruction")
    return [Region(lab, val, i, c, w, p) for (lab, val), (i, c, w), p in zip(labels, figures, profiles)], rates


def matches(label, patterns):
    for pat in patterns:
        a, b = pat.split(":"), label.split(":")
        if len(a) == len(b) and all(x == "*" or x == y for x, y in zip(a, b)):
            return True
    return False


def select(regions, patterns, field="cycles"):
    """The figures (`insns`, `cycles` or `wait`) of the regions the patterns match;
    "g1/segment" is a G1 line's figure per segment it queued."""
    if patterns == ["g1/segment"]:
        return [getattr(r, field) / r.value for r in regions if r.label == "g1" and r.value]
    return [getattr(r, field) for r in regions if matches(r.label, patterns)]


def stats(values):
    if not values:
        return None
    return {"n": len(values), "min": min(values), "median": statistics.median(values),
            "max": max(values), "mean": statistics.fmean(values)}


def stat_of(regions, patterns, stat, field="cycles"):
    s = stats(select(regions, patterns, field))
    return s[stat] if s else None


# ---------------------------------------------------------------- step pulses
def wiring(lines):
    """motor -> (step port, step bit, direction port, direction bit), from PIN lines."""
    pins = {}
    for l in lines:
        if l.startswith("PIN "):
            m, sp, sb, dp, db = (int(x) for x in l.split()[1:])
            pins[m] = (sp, sb, dp, db)
    return pins


def pulse_timing(lines, pins_path):
    """Per motor, from the pin log: pulses, the shortest high and low time of the
    step line and the shortest time from a change of the direction line to the next
    rising edge, in cycles of chip time."""
    pins = wiring(lines)
    watch = collections.defaultdict(list)  # port -> [(bit, motor, is_step)]
    for m, (sp, sb, dp, db) in pins.items():
        watch[sp].append((sb, m, True))
        watch[dp].append((db, m, False))
    level = {}
    res = {m: {"pulses": 0, "high": None, "low": None, "setup": None} for m in pins}
    rise, fall, dir_at = {}, {}, {}

    def low(key, v, m):
        if res[m][key] is None or v < res[m][key]:
            res[m][key] = v
    with open(pins_path) as f:
        for line in f:
            t, port, set_bits, reset_bits = line.split()
            t, port = int(t), int(port)
            if port not in watch:
                continue
            set_bits, reset_bits = int(set_bits, 16), int(reset_bits, 16)
            for bit, m, is_step in watch[port]:
                mask = 1 << bit
                if set_bits & mask:
                    new = 1
                elif reset_bits & mask:
                    new = 0
                else:
                    continue
                old = level.get((port, bit), 0)
                level[(port, bit)] = new
                if new == old:
                    continue
                if not is_step:
                    dir_at[m] = t
                elif new:
                    res[m]["pulses"] += 1
                    if m in fall:
                        low("low", t - fall[m], m)
                    if m in dir_at:
                        low("setup", t - dir_at[m], m)
                    rise[m] = t
                else:
                    if m in rise:
                        low("high", t - rise[m], m)
                    fall[m] = t
    return res


PULSE_NEEDS = {"high": 2 * CPU_HZ // 1_000_000, "low": 2 * CPU_HZ // 1_000_000,
               "setup": 1 * CPU_HZ // 1_000_000}  # the drivers' 2 us, 2 us, 1 us (step_motor.h)


def pulse_markdown(timing):
    names = ["X tower", "Y tower", "Z tower", "extruder 0", "extruder 1", "extruder 2"]
    out = ["| motor | pulses | shortest high | shortest low | shortest direction set-up |",
           "|---|---:|---:|---:|---:|"]

    def cell(v):
        return "-" if v is None else f"{v:,} cycles ({v / (CPU_HZ / 1e6):.2f} µs)"
    for m in sorted(timing):
        r = timing[m]
        out.append(f"| {names[m] if m < len(names) else m} | {r['pulses']:,} | {cell(r['high'])} | "
                   f"{cell(r['low'])} | {cell(r['setup'])} |")
    return "\n".join(out)


# ---------------------------------------------------------------- summary
def summarise(regions, rates, timing=None):
    rows = []
    for title, rate_key, patterns in ROWS:
        if patterns is None:
            rows.append({"group": title})
            continue
        si = stats(select(regions, patterns, "insns"))
        sc = stats(select(regions, patterns, "cycles"))
        row = {"title": title, "rate_key": rate_key, "insns": si, "cycles": sc}
        if rate_key and sc:
            rate = rates[rate_key]
            row["rate"] = rate
            row["share_median"] = sc["median"] * rate / CPU_HZ
            row["share_max"] = sc["max"] * rate / CPU_HZ
        rows.append(row)
    derived = derive(regions, rates, timing)
    goals = []
    for g in GOALS:
        if "derived" in g:
            value = derived.get(g["derived"])
        else:
            value = stat_of(regions, g["select"], g["stat"], g.get("field", "cycles"))
        at_least = g.get("at_least", False)
        met = value is not None and (value >= g["limit"] if at_least else value <= g["limit"])
        goals.append({"title": g["title"], "unit": g["unit"], "limit": g["limit"], "at_least": at_least,
                      "value": value, "met": met})
    return rows, goals, derived


def derive(regions, rates, timing):
    """Figures worked out of several rows: the step rate at half the processor, the
    step tick's share at the fastest carriage rate, the interrupt budget during the
    fastest print move and the segment rate the main loop sustains."""
    d = {}
    cruise = stat_of(regions, ["step:cruise:noE:*"], "median")
    if cruise:
        d["cruise_median"] = cruise
        d["rate_at_half"] = 0.5 * CPU_HZ / cruise
    fastest = rates.get("step_tick")
    cruise_max = stat_of(regions, ["step:cruise:*:*"], "max")
    if fastest and cruise_max:
        d["share_fastest"] = 100 * cruise_max * fastest / CPU_HZ
    budget = []

    def add(name, rate_key, cycles, note):
        if cycles is None or rate_key not in rates:
            return
        budget.append({"name": name, "rate": rates[rate_key], "cycles": cycles,
                       "share": 100 * cycles * rates[rate_key] / CPU_HZ, "note": note})
    add("step tick", "step_tick", stat_of(regions, ["step:*:*:*"], "max"),
        "the worst tick of the print path, at every tick of the fastest carriage rate")
    add("system tick", "system_tick", stat_of(regions, ["systick:plain"], "max"), "a plain tick")
    add("LCD writer", "lcd_byte", stat_of(regions, ["systick:writer"], "max"),
        "a tick that sends a byte, for every cell of 20 redraws a second")
    add("menu redraw", "menu_redraw", stat_of(regions, ["systick:redraw", "systick:press", "systick:pressdraw", "systick:detent",
                                                        "systick:value", "systick:jog", "systick:mixer",
                                                        "systick:return"],
                                              "max"),
        "the worst redraw, 20 a second (a turn at 60 rpm)")
    add("list rows' values", "row_value", stat_of(regions, ["systick:rowvalue"], "max"),
        "one row's value a tick, for the rows of those redraws")
    add("temperature tick", "temperature_tick", stat_of(regions, ["temp:sample", "temp:idle"], "max"),
        "a sampling tick")
    add("temperature control pass", "control_pass", stat_of(regions, ["temp:control"], "max"), "once per sampling period")
    add("serial receive (USART1)", "serial_byte", stat_of(regions, ["usart:*"], "mean"),
        "per byte at 115200 baud, mean over slicer lines (line ends included)")
    d["budget"] = budget
    total = sum(b["share"] for b in budget)
    d["interrupts_share"] = total
    d["main_loop_share"] = 100 - total
    seg_full = stat_of(regions, ["segment:full"], "mean")
    seg_empty = stat_of(regions, ["segment:empty"], "mean")
    per_seg_line = stat_of(regions, ["g1/segment"], "mean")
    if seg_full and seg_empty and per_seg_line:
        # A segment on a full ring, plus the G1 line's own work (parsing, the move's
        # set-up) spread over the segments it is cut into.
        cost = seg_full + max(0.0, per_seg_line - seg_empty)
        d["segment_cost"] = cost
        d["main_loop_need_200"] = 100 * 200 * cost / CPU_HZ
        d["segments_per_sec"] = (100 - total) / 100 * CPU_HZ / cost
    holdoff(regions, rates, d)
    if timing:
        for key in ("high", "low", "setup"):
            values = [r[key] for r in timing.values() if r[key] is not None]
            if values:
                d["pulse_" + key] = min(values) / (CPU_HZ / 1e6)
    return d


def holdoff(regions, rates, d):
    """The longest the temperature tick and the encoder's interrupt (pre-emption 3)
    can wait: the longest system tick, or the longest handler of their own level
    that may be running (the other of the two), with every step tick and received
    byte that pre-empts meanwhile at the fastest carriage rate and the full baud
    rate, found by iterating the waiting time until it settles."""
    step = stat_of(regions, ["step:*:*:*"], "max")
    serial = stat_of(regions, ["usart:*"], "max")
    system = stat_of(regions, ["systick:*"], "max")
    temperature = stat_of(regions, ["temp:*"], "max")
    encoder = stat_of(regions, ["exti:*"], "max")
    if None in (step, serial, system, temperature, encoder) or "step_tick" not in rates:
        return
    step_period = CPU_HZ / rates["step_tick"]
    serial_period = CPU_HZ / rates["serial_byte"]

    def settle(blocking):
        wait = blocking
        for _ in range(100):
            longer = blocking + math.ceil(wait / step_period) * step + math.ceil(wait / serial_period) * serial
            if longer <= wait:
                break
            wait = longer
        return wait

    us = CPU_HZ / 1e6
    rows = []
    for name, key, same_level, other in (("temperature tick", "temperature", encoder, "an encoder edge"),
                                         ("encoder's interrupt", "encoder", temperature, "a control pass")):
        wait = settle(max(system, same_level))
        d[f"holdoff_{key}_us"] = wait / us
        rows.append({"name": name, "system": system, "same_level": same_level, "other": other, "wait": wait})
    # The system tick samples the pins at its start: an edge just after one sample
    # is in the next, a period later, which a long tick before it can hold back.
    sampled = CPU_HZ / rates["system_tick"] + settle(system)
    rows.append({"name": "encoder edge in the system tick's sample", "system": system, "same_level": None,
                 "other": "one tick's period more", "wait": sampled})
    d["encoder_edge_us"] = min(d["holdoff_encoder_us"], sampled / us)
    d["holdoff"] = rows


def holdoff_markdown(derived):
    out = ["| context | longest system tick | longest handler of its own level | held off at worst | |",
           "|---|---:|---:|---:|---:|"]
    for r in derived.get("holdoff", []):
        level = "-" if r["same_level"] is None else fmt(round(r["same_level"]))
        out.append(f"| {r['name']} | {fmt(round(r['system']))} | {level} ({r['other']}) | "
                   f"{fmt(round(r['wait']))} cycles | {r['wait'] / (CPU_HZ / 1e6):,.0f} µs |")
    return "\n".join(out)


def budget_markdown(derived):
    out = ["| interrupt | rate | cycles per call | share | what |", "|---|---:|---:|---:|---|"]
    for b in derived.get("budget", []):
        out.append(f"| {b['name']} | {rate_text(b['rate'])} | {fmt(round(b['cycles']))} | {b['share']:.2f} % | {b['note']} |")
    if "interrupts_share" in derived:
        out.append(f"| **all interrupts** | | | **{derived['interrupts_share']:.2f} %** | |")
        out.append(f"| **left to the main loop** | | | **{derived['main_loop_share']:.2f} %** | |")
    lines = ["\n".join(out)]
    if "segment_cost" in derived:
        lines.append(
            f"A delta segment costs the main loop {derived['segment_cost']:,.0f} cycles on a full ring (the "
            f"segment's mean plus its G1 line's own work per segment): 200 segments/s take "
            f"{derived['main_loop_need_200']:.2f} % of the processor, and what the interrupts leave sustains "
            f"**{derived['segments_per_sec']:,.0f} segments/s**.")
    return "\n\n".join(lines)


def waits_markdown(regions):
    """How often the step pulses' waits spin, per group of ticks."""
    out = ["| ticks | n | ticks that wait | share | wait, median / max (cycles) |", "|---|---:|---:|---:|---:|"]
    for title, patterns in WAIT_ROWS:
        chosen = [r for r in regions if matches(r.label, patterns)]
        if not chosen:
            continue
        waited = [r.wait for r in chosen if r.wait > 0]
        ws = stats(waited)
        tail = f"{fmt(ws['median'])} / {fmt(ws['max'])}" if ws else "-"
        out.append(f"| {title} | {len(chosen):,} | {len(waited):,} | {100 * len(waited) / len(chosen):.1f} % | {tail} |")
    return "\n".join(out)


def calibration_markdown(regions):
    out = ["| sequence | published | model, zero wait | model, flash at 72 MHz |", "|---|---:|---:|---:|"]
    base = {m: stat_of(regions, [f"cal:base:{m}"], "min") for m in ("ram", "flash")}
    for name, text, published in CALIBRATION:
        ram = stat_of(regions, [f"cal:{name}:ram"], "min")
        flash = stat_of(regions, [f"cal:{name}:flash"], "min")
        if ram is None or flash is None:
            continue
        out.append(f"| `{text}` | {published} | {ram - base['ram']} | {flash - base['flash']} |")
    return "\n".join(out)


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float) and not v.is_integer():
        return f"{v:,.1f}"
    return f"{int(v):,}"


def rate_text(rate):
    return f"{rate:,.0f}/s" if rate >= 10 else f"{rate:.3f}/s"


def table_markdown(rows, alt=None):
    """alt: {name: rows} of other builds, shown as an extra median column (cycles) each."""
    alt = alt or {}
    head = ("| path | n | instructions min | median | max | cycles min | median | max | rate | "
            "share median | share max |")
    sep = "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    for name in alt:
        head += f" cycles median {name} |"
        sep += "---:|"
    out = [head, sep]
    for i, row in enumerate(rows):
        if "group" in row:
            out.append(f"| **{row['group']}** |" + " |" * (10 + len(alt)))
            continue
        si, sc = row["insns"], row["cycles"]
        cells = [str(si["n"]) if si else "-"]
        for s in (si, sc):
            cells += [fmt(s["min"]), fmt(s["median"]), fmt(s["max"])] if s else ["-"] * 3
        rate = rate_text(row["rate"]) if "rate" in row else "-"
        sm = f"{100 * row['share_median']:.2f} %" if "share_median" in row else "-"
        sx = f"{100 * row['share_max']:.2f} %" if "share_max" in row else "-"
        line = f"| {row['title']} | " + " | ".join(cells) + f" | {rate} | {sm} | {sx} |"
        for name, alt_rows in alt.items():
            a = alt_rows[i].get("cycles")
            line += f" {fmt(a['median']) if a else '-'} |"
        out.append(line)
    return "\n".join(out)


def goals_markdown(goals):
    out = ["| goal | measured | limit | |", "|---|---:|---:|---|"]
    for g in goals:
        value = "-" if g["value"] is None else (f"{g['value']:,.2f}" if g["unit"] in ("µs", "%") else fmt(round(g["value"])))
        limit = f"{'≥' if g['at_least'] else '≤'} {g['limit']:,} {g['unit']}"
        out.append(f"| {g['title']} | {value} {g['unit']} | {limit} | {'met' if g['met'] else '**missed**'} |")
    return "\n".join(out)


def profile_markdown(regions, wanted, top=8):
    """Mean cycles per region spent in each function (instructions beside), for the
    chosen rows."""
    out = []
    for title, patterns in wanted:
        chosen = [r.profile for r in regions if matches(r.label, patterns)]
        if not chosen or not any(chosen):
            continue
        total = {}
        for p in chosen:
            for name, (n, c) in p.items():
                t = total.setdefault(name, [0, 0])
                t[0] += n
                t[1] += c
        mean = sorted(((c / len(chosen), n / len(chosen), name) for name, (n, c) in total.items()), reverse=True)
        whole = sum(c for c, _, _ in mean)
        parts = ", ".join(f"`{name}` {c:,.0f} ({n:,.0f})" for c, n, name in mean[:top])
        out.append(f"- {title} (mean {whole:,.0f} cycles): {parts}")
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
    ("SD piece within a cluster", ["sd:4096:inside"]),
    ("SD piece, next cluster", ["sd:512:next"]),
    ("system tick, plain", ["systick:plain"]),
    ("system tick, status-screen redraw", ["systick:redraw"]),
    ("system tick, a press", ["systick:press"]),
    ("system tick, the page a press leaves drawn", ["systick:pressdraw"]),
    ("system tick, a detent on a value page", ["systick:value"]),
    ("system tick, a list row's value", ["systick:rowvalue"]),
]


def sd_reads(lines):
    """The SDREAD lines of bench_fat.cpp: the card reads of each 5 MB file."""
    reads = []
    for l in lines:
        if l.startswith("SDREAD "):
            cluster, pieces, data, fat, chain = (int(v) for v in l.split()[1:])
            reads.append({"cluster": cluster, "pieces": pieces, "data": data, "fat": fat, "chain": chain})
    return reads


def sd_reads_markdown(reads):
    out = ["| clusters | pieces | data sectors read | FAT sectors read | FAT sectors the chain lies in "
           "| sectors per piece | each sector once |",
           "|---:|---:|---:|---:|---:|---:|---|"]
    for r in reads:
        once = r["data"] == r["pieces"] and r["fat"] <= r["chain"]
        out.append(f"| {r['cluster']:,} B | {r['pieces']:,} | {r['data']:,} | {r['fat']:,} | {r['chain']:,} "
                   f"| {(r['data'] + r['fat']) / r['pieces']:.4f} | {'yes' if once else '**no**'} |")
    return "\n".join(out)


def measure_image(elf, work, tag, profile):
    """Runs one image: its regions, rates, pulse timing, table rows, goals and the
    derived figures."""
    lines, count_lines = run_image(elf, work, tag, profile)
    regions, rates = pair(lines, count_lines)
    timing = pulse_timing(lines, os.path.join(work, f"{tag}.pins"))
    rows, goals, derived = summarise(regions[1:], rates, timing)
    return {"regions": regions, "rates": rates, "timing": timing, "rows": rows, "goals": goals,
            "derived": derived, "operands": next((l[2:] for l in count_lines if l.startswith("# operands")), ""),
            "sd_reads": sd_reads(lines)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--elf-alt", action="append", default=[], help="NAME=ELF, another build")
    ap.add_argument("--work", required=True)
    ap.add_argument("--profile", action="store_true", help="also attribute counts to functions")
    ap.add_argument("--json", help="write the figures here")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    for tool in (QEMU, NM, OBJDUMP, "gcc"):
        if not shutil.which(tool):
            sys.exit(f"{tool} not found")
    m = measure_image(args.elf, args.work, "main", args.profile)
    alt = {}
    for option in args.elf_alt:
        name, elf = option.split("=", 1)
        alt[name] = measure_image(elf, args.work, name, False)["rows"]
    print(table_markdown(m["rows"], alt))
    print()
    print(goals_markdown(m["goals"]))
    print()
    print(budget_markdown(m["derived"]))
    print()
    print(holdoff_markdown(m["derived"]))
    print()
    print(waits_markdown(m["regions"]))
    print()
    print(pulse_markdown(m["timing"]))
    print()
    print(calibration_markdown(m["regions"]))
    print()
    print(sd_reads_markdown(m["sd_reads"]))
    if args.profile:
        print()
        print(profile_markdown(m["regions"], PROFILED))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({k: m[k] for k in ("rates", "rows", "goals", "derived")}, f, indent=1)


if __name__ == "__main__":
    main()
