#!/usr/bin/env python3
"""Checks on the linked target image (run after every target link).

- the vector table opens the image at 0x08002000 and the interrupt vectors the
  firmware uses point at their handlers;
- flash and RAM use against the budget: the image stays below the settings page and
  at least STACK_RESERVE bytes of RAM stay free above the static data for the stack;
- worst-case stack depth from the compiler's stack-usage files (-fstack-usage) and
  the call graph disassembled from the ELF, with interrupt nesting added.
Exit status 1 when any check fails.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

IMAGE_BASE = 0x08002000
SETTINGS_PAGE = 0x0807F800
RAM_BASE, RAM_SIZE = 0x20000000, 64 * 1024
STACK_RESERVE = 4096

# Channel numbers of the vectors the firmware relies on, and their handlers.
IRQ_VECTORS = {
    23: "EXTI9_5_IRQHandler",
    37: "USART1_IRQHandler",
    40: "EXTI15_10_IRQHandler",
    44: "TIM8_UP_IRQHandler",
    50: "TIM5_IRQHandler",
    54: "TIM6_IRQHandler",
}
CORE_VECTORS = {1: "Reset_Handler", 3: "HardFault_Handler", 4: "MemManage_Handler",
                5: "BusFault_Handler", 6: "UsageFault_Handler"}
VECTOR_WORDS = 16 + 60


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


def symbols(elf, prefix):
    table = {}
    for line in run(prefix + "nm", elf).splitlines():
        parts = line.split()
        if len(parts) == 3:
            table.setdefault(parts[2], int(parts[0], 16))
    return table


def sections(elf, prefix):
    """name -> (vma, lma, size, flags) for allocated sections."""
    out = {}
    for line in run(prefix + "objdump", "-h", "-w", elf).splitlines():
        m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+\S+\s+(.*)",
                     line)
        if m and "ALLOC" in m.group(5):
            out[m.group(1)] = (int(m.group(3), 16), int(m.group(4), 16), int(m.group(2), 16),
                               m.group(5))
    return out


def fail(msg):
    print(f"check_elf: FAIL: {msg}")
    return False


def check_vectors(elf, prefix):
    syms = symbols(elf, prefix)
    secs = sections(elf, prefix)
    ok = True
    if ".isr_vector" not in secs or secs[".isr_vector"][0] != IMAGE_BASE:
        return fail(f".isr_vector is not at {IMAGE_BASE:#010x}")
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "vectors.bin")
        run(prefix + "objcopy", "-O", "binary", "--only-section=.isr_vector", elf, raw)
        data = open(raw, "rb").read()
    if len(data) < VECTOR_WORDS * 4:
        return fail(f"vector table holds {len(data) // 4} words, expected {VECTOR_WORDS}")
    words = [int.from_bytes(data[i * 4:i * 4 + 4], "little") for i in range(VECTOR_WORDS)]
    if words[0] != RAM_BASE + RAM_SIZE:
        ok = fail(f"initial stack pointer {words[0]:#010x}, expected top of RAM")
    default = syms.get("Default_Handler")
    wanted = {n: name for n, name in CORE_VECTORS.items()}
    wanted.update({16 + ch: name for ch, name in IRQ_VECTORS.items()})
    for slot, name in sorted(wanted.items()):
        addr = syms.get(name)
        if addr is None:
            ok = fail(f"{name} is not in the image")
            continue
        if words[slot] != addr | 1:
            ok = fail(f"vector {slot} holds {words[slot]:#010x}, {name} is at {addr:#010x}")
        elif name != "Reset_Handler" and addr == default:
            ok = fail(f"{name} is only the default handler: the firmware defines none")
    if ok:
        print(f"check_elf: vector table at {IMAGE_BASE:#010x}; "
              + ", ".join(IRQ_VECTORS[c] for c in sorted(IRQ_VECTORS)) + " in place")
    return ok


class Budget:
    def __init__(self, ok, stack_room):
        self.ok, self.stack_room = ok, stack_room


def check_budget(elf, prefix):
    secs = sections(elf, prefix)
    syms = symbols(elf, prefix)
    flash_end = IMAGE_BASE
    ram_used = 0
    for name, (vma, lma, size, flags) in secs.items():
        if IMAGE_BASE <= lma < SETTINGS_PAGE and "LOAD" in flags:
            flash_end = max(flash_end, lma + size)
        if RAM_BASE <= vma < RAM_BASE + RAM_SIZE:
            ram_used = max(ram_used, vma + size - RAM_BASE)
    flash_room = SETTINGS_PAGE - IMAGE_BASE
    flash_used = flash_end - IMAGE_BASE
    ebss = syms.get("_stack_limit", syms.get("_ebss", RAM_BASE + ram_used))
    stack_room = RAM_BASE + RAM_SIZE - ebss
    print(f"check_elf: flash {flash_used} of {flash_room} bytes ({100 * flash_used / flash_room:.1f} %), "
          f"RAM static {ebss - RAM_BASE} of {RAM_SIZE} bytes, {stack_room} bytes left for the stack")
    ok = True
    if flash_end > SETTINGS_PAGE:
        ok = fail("image reaches into the settings page")
    if stack_room < STACK_RESERVE:
        ok = fail(f"only {stack_room} bytes of RAM for the stack, {STACK_RESERVE} needed")
    return Budget(ok, stack_room)


# ---------------------------------------------------------------- stack depth
# Interrupt contexts by pre-emption level (0 most urgent); a context can be
# pre-empted only by a more urgent level, so the worst case stacks one handler of
# each level on top of the main loop, then a fault. An indirect call counts as a
# call to the deepest function whose address the image stores (see address_taken).
LEVELS = [
    ("step tick", ["TIM8_UP_IRQHandler"]),
    ("serial", ["USART1_IRQHandler"]),
    ("system tick", ["TIM5_IRQHandler"]),
    ("temperature tick / encoder", ["TIM6_IRQHandler", "EXTI9_5_IRQHandler",
                                    "EXTI15_10_IRQHandler"]),
]
FAULT_HANDLERS = ["HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
                  "UsageFault_Handler"]
SHOW = int(os.environ.get("CHECK_ELF_PATH_DEPTH", "6"))  # call-chain entries printed
EXCEPTION_FRAME = 8 * 4 + 4  # stacked r0-r3, r12, lr, pc, xpsr, plus alignment pad

FUNC_RE = re.compile(r"^([0-9a-f]+) <(.+)>:$")
INSN_RE = re.compile(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET_RE = re.compile(r"^[0-9a-f]+ <([^>+]+)>$")


def reglist_bytes(operands):
    m = re.search(r"\{([^}]*)\}", operands)
    if not m:
        return 0
    count = 0
    for part in m.group(1).split(","):
        part = part.strip()
        r = re.match(r"r(\d+)-r(\d+)", part)
        count += int(r.group(2)) - int(r.group(1)) + 1 if r else 1
    return 4 * count


def disassemble(elf, prefix):
    """address -> dict(name, frame, dynamic, calls:set(names), indirect:bool)."""
    funcs, cur = {}, None
    for line in run(prefix + "objdump", "-d", "--no-show-raw-insn", elf).splitlines():
        m = FUNC_RE.match(line)
        if m:
            cur = {"name": m.group(2), "frame": 0, "dynamic": False, "calls": set(),
                   "indirect": False}
            funcs[int(m.group(1), 16)] = cur
            continue
        m = INSN_RE.match(line)
        if not m or cur is None:
            continue
        op, args = m.group(2), m.group(3).split(";")[0].strip()
        base = op.split(".")[0]
        if base == "push" or (base == "stmdb" and args.startswith("sp!")):
            cur["frame"] += reglist_bytes(args)
        elif base in ("sub", "subw") and re.match(r"sp, (sp, )?#", args):
            cur["frame"] += int(re.search(r"#(\d+)", args).group(1))
        elif base in ("sub", "subw") and args.startswith("sp,"):
            cur["dynamic"] = True
        elif base.startswith("b") and not base.startswith(("bic", "bfi", "bfc")):
            t = TARGET_RE.match(args)
            if t and t.group(1) != cur["name"]:
                cur["calls"].add(t.group(1))
            elif base in ("blx", "bx") and re.match(r"r\d+$|ip$", args):
                cur["indirect"] = True
    return funcs


def callgraph_frames(stack_dir):
    """mangled name -> (bytes, qualifier) from the compiler's call-graph files."""
    frames = {}
    node = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*\\n(\d+) bytes \((\w+)')
    for root, _, files in os.walk(stack_dir):
        for f in files:
            if f.endswith(".ci"):
                for m in node.finditer(open(os.path.join(root, f)).read()):
                    # File-local functions are titled "path:symbol"; statics of the
                    # same name in several files keep the largest frame.
                    name, size = m.group(1).split(":")[-1], int(m.group(2))
                    if size >= frames.get(name, (-1, ""))[0]:
                        frames[name] = (size, m.group(3))
    return frames


def address_taken(elf, prefix, funcs):
    """Functions whose address is stored somewhere other than the vector table:
    the possible targets of an indirect call."""
    starts = {addr | 1: f["name"] for addr, f in funcs.items()}
    taken = set()
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "image.bin")
        run(prefix + "objcopy", "-O", "binary", "--remove-section=.isr_vector", elf, raw)
        data = open(raw, "rb").read()
    for i in range(0, len(data) - 3, 2):  # literal pools are 4-aligned, tables too
        w = int.from_bytes(data[i:i + 4], "little")
        if w in starts:
            taken.add(starts[w])
    return taken


def check_stack(elf, stack_dir, prefix, stack_room):
    funcs = disassemble(elf, prefix)
    by_name = {}
    for f in funcs.values():
        by_name.setdefault(f["name"], f)
    frames = callgraph_frames(stack_dir)
    taken = address_taken(elf, prefix, funcs) - set(FAULT_HANDLERS)
    # The C library's indirect calls (printf's output callback) reach only library
    # functions; the firmware's (command tables, menu actions) may reach anything.
    taken_by_library = {n for n in taken if n not in frames}
    notes = set()

    def frame(name):
        if name in frames:
            size, qual = frames[name]
            if qual == "dynamic":
                notes.add(f"{name}: dynamic frame")
            return size
        f = by_name[name]
        if f["dynamic"]:
            notes.add(f"{name}: dynamic frame")
        return f["frame"]

    memo, active = {}, set()

    def depth(name):
        """(bytes, path) of the deepest call chain from name."""
        if name in memo:
            return memo[name]
        if name not in by_name:
            return 0, [name]
        if name in active:
            notes.add(f"recursion through {name}: counted once")
            return 0, [name + " (recursion)"]
        active.add(name)
        f = by_name[name]
        callees = set(f["calls"])
        if f["indirect"]:
            callees |= taken if name in frames else taken_by_library
        best = (0, [])
        for c in callees:
            d = depth(c)
            if d[0] > best[0]:
                best = d
        active.discard(name)
        memo[name] = (frame(name) + best[0], [name] + best[1])
        return memo[name]

    def show(path):
        return " > ".join(path[:SHOW]) + (" > ..." if len(path) > SHOW else "")

    main_bytes, main_path = depth("main")
    print(f"check_elf: stack, main loop: {main_bytes} bytes ({show(main_path)})")
    total = main_bytes
    for label, handlers in LEVELS:
        present = [h for h in handlers if h in by_name]
        if not present:
            continue
        worst = max((depth(h) for h in present), key=lambda d: d[0])
        total += worst[0] + EXCEPTION_FRAME
        print(f"check_elf: stack, + {label}: {worst[0]} + {EXCEPTION_FRAME} bytes "
              f"({show(worst[1])})")
    fault = max((depth(h)[0] for h in FAULT_HANDLERS if h in by_name), default=0)
    total += fault + EXCEPTION_FRAME
    print(f"check_elf: stack, + fault handler: {fault} + {EXCEPTION_FRAME} bytes")
    print(f"check_elf: worst-case stack with every level nested: {total} bytes "
          f"of {stack_room} free ({stack_room - total} to spare)")
    for n in sorted(notes):
        print(f"check_elf: note: {n}")
    if total > stack_room:
        return fail("worst-case stack depth exceeds the RAM left for the stack")
    return True


def self_test(elf, prefix):
    """The vector check must reject images with a misplaced handler or stack top:
    corrupt copies of the real image and expect a failure for each."""
    import contextlib
    import io
    import shutil
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "vectors.bin")
        run(prefix + "objcopy", "-O", "binary", "--only-section=.isr_vector", elf, raw)
        good = bytearray(open(raw, "rb").read())

        def swap(a, b):
            d = bytearray(good)
            d[a * 4:a * 4 + 4], d[b * 4:b * 4 + 4] = d[b * 4:b * 4 + 4], d[a * 4:a * 4 + 4]
            return d

        cases = {
            "step and system tick vectors swapped": swap(16 + 44, 16 + 50),
            "serial vector on the encoder's": swap(16 + 37, 16 + 40),
            "stack pointer below the top of RAM": bytearray(b"\0\0\0\0") + good[4:],
        }
        ok = True
        for label, data in cases.items():
            bad_raw, bad_elf = os.path.join(tmp, "bad.bin"), os.path.join(tmp, "bad.elf")
            open(bad_raw, "wb").write(data)
            shutil.copy(elf, bad_elf)
            run(prefix + "objcopy", f"--update-section=.isr_vector={bad_raw}", bad_elf)
            with contextlib.redirect_stdout(io.StringIO()):
                caught = not check_vectors(bad_elf, prefix)
            if not caught:
                ok = fail(f"self-test: vector check passed an image with the {label}")
        if ok:
            print(f"check_elf: self-test: {len(cases)} corrupted vector tables rejected")
        return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--stack-dir", help="build tree holding the .su files")
    ap.add_argument("--tool-prefix", default="arm-none-eabi-")
    ap.add_argument("--self-test", action="store_true",
                    help="also check that corrupted copies of the image are rejected")
    args = ap.parse_args()

    ok = check_vectors(args.elf, args.tool_prefix)
    used = check_budget(args.elf, args.tool_prefix)
    ok = used.ok and ok
    if args.stack_dir:
        ok = check_stack(args.elf, args.stack_dir, args.tool_prefix, used.stack_room) and ok
    if args.self_test:
        ok = self_test(args.elf, args.tool_prefix) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
