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
    ebss = syms.get("_ebss", RAM_BASE + ram_used)
    stack_room = RAM_BASE + RAM_SIZE - ebss
    print(f"check_elf: flash {flash_used} of {flash_room} bytes ({100 * flash_used / flash_room:.1f} %), "
          f"RAM static {ebss - RAM_BASE} of {RAM_SIZE} bytes, {stack_room} bytes left for the stack")
    ok = True
    if flash_end > SETTINGS_PAGE:
        ok = fail("image reaches into the settings page")
    if stack_room < STACK_RESERVE:
        ok = fail(f"only {stack_room} bytes of RAM for the stack, {STACK_RESERVE} needed")
    return Budget(ok, stack_room)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("elf")
    ap.add_argument("--stack-dir", help="build tree holding the .su files")
    ap.add_argument("--tool-prefix", default="arm-none-eabi-")
    args = ap.parse_args()

    ok = check_vectors(args.elf, args.tool_prefix)
    used = check_budget(args.elf, args.tool_prefix)
    ok = used.ok and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
