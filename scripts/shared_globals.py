#!/usr/bin/env python3
"""Lists the firmware's variables that more than one context touches.

Compiles User/ and fs/ again for the host without optimisation and without
inlining, one section per function and per variable (the commands of the host
tree's compile_commands.json), and reads the relocations of every function: the
functions it calls and the variables it reads (R), writes (W) or takes the
address of (A). From each interrupt handler and from the main loop it follows the
calls, and through constant tables (menu pages, command tables) the functions
they name. A variable reached from two contexts or more is printed with what
each context does to it and whether it is declared volatile.

    scripts/shared_globals.py [--root .] [--doc docs/concurrency.md]

With --doc, the names missing from that file are listed too, and the exit status
is 1 when there are any. The list is what the code can reach, not a proof: an
address passed on is marked A, and which context runs a function it names is
decided by hand (the jobs the system tick posts for the main loop are given to
the main loop below). docs/concurrency.md says how each one is shared.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

# Contexts: their handlers (mangled names) and pre-emption levels, main loop last.
CONTEXTS = {
    'step tick': (['TIM8_UP_IRQHandler'], 0),
    'serial': (['USART1_IRQHandler'], 1),
    'system tick': (['TIM5_IRQHandler'], 2),
    'encoder': (['EXTI9_5_IRQHandler', 'EXTI15_10_IRQHandler'], 3),
    'temperature tick': (['TIM6_IRQHandler'], 3),
    'main loop': (['_Z14main_loop_passv', '_Z15Value_edits_jobv'], 4),
}
# Named by the system tick, run by the main loop (Command_queue_post_job).
POSTED_JOBS = {'_ZN12_GLOBAL__N_1L4JOBSE', '_Z15Value_edits_jobv'}


def compile_objects(root, out):
    db = json.load(open(os.path.join(root, 'build/host/compile_commands.json')))
    objects = []
    for entry in db:
        source = entry['file']
        if '/User/' not in source and '/fs/' not in source:
            continue
        obj = os.path.join(out, os.path.basename(source) + '.o')
        cmd = entry['command'].replace(' -O2', ' -O0 -fno-inline -ffunction-sections -fdata-sections -fno-pic')
        cmd = re.sub(r' -o \S+', ' -o ' + obj, cmd)
        subprocess.run(cmd, shell=True, cwd=entry['directory'], check=True)
        objects.append(obj)
    return objects


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def section_owners(obj):
    """Section name -> the function or variable defined in it; and symbol kinds."""
    names = dict((int(m.group(1)), m.group(2)) for m in re.finditer(r'\[\s*(\d+)\]\s+(\S+)', run('readelf', '-SW', obj)))
    owner, kind = {}, {}
    for line in run('readelf', '-sW', obj).splitlines():
        p = line.split()
        if len(p) < 8 or not p[0].endswith(':') or p[3] not in ('FUNC', 'OBJECT') or not p[6].isdigit():
            continue
        section, name = names[int(p[6])], p[7]
        owner.setdefault(section, name)
        if p[3] == 'FUNC':
            kind[name] = 'function'
        elif section.startswith(('.bss', '.data', '.tbss', '.tdata')):
            kind[name] = 'variable'
        else:
            kind[name] = 'table'
    return owner, kind


def access_of(op, args, rtype):
    if op.startswith('lea') or rtype in ('32', '32S', '64'):
        return 'A'
    if rtype == 'PLT32' or op.startswith(('cmp', 'test', 'push')):
        return 'R'
    operands = args.split(',')
    if '(%rip)' in operands[-1]:
        return 'RW' if op.startswith(('add', 'sub', 'or', 'and', 'xor', 'inc', 'dec')) else 'W'
    return 'R'


def read_objects(objects):
    refs = collections.defaultdict(set)  # function or table -> what it names
    how = collections.defaultdict(lambda: collections.defaultdict(set))  # function -> variable -> R/W/A
    kind = {}
    for obj in objects:
        owner, k = section_owners(obj)
        kind.update(k)
        func = None
        for line in run('objdump', '-drw', '--no-show-raw-insn', obj).splitlines():
            m = re.match(r'[0-9a-f]+ <(.+)>:$', line)
            if m:
                func = m.group(1)
                continue
            m = re.search(r'R_X86_64_(\S+)\s+(\S+?)([-+]0x[0-9a-f]+)?$', line)
            if not m or not func:
                continue
            rtype, sym = m.group(1), m.group(2)
            if sym.startswith('.'):
                sym = owner.get(sym)
                if not sym:
                    continue
            refs[func].add(sym)
            fields = line.split('\t')
            insn = fields[1].split('#')[0].strip() if len(fields) > 1 else ''
            parts = insn.split(None, 1)
            if parts:
                how[func][sym] |= set(access_of(parts[0], parts[1] if len(parts) > 1 else '', rtype))
        # Constant tables name functions (menu pages, command tables).
        current = None
        for line in run('readelf', '-rW', obj).splitlines():
            m = re.match(r"Relocation section '\.rela(\S+)'", line)
            if m:
                current = owner.get(m.group(1))
                continue
            p = line.split()
            if current and kind.get(current) == 'table' and len(p) >= 5 and re.match(r'[0-9a-f]{16}', p[0]):
                sym = p[4] if not p[4].startswith('.') else owner.get(p[4])
                if sym:
                    refs[current].add(sym)
    return refs, how, kind


def reach(starts, refs, kind):
    cut = POSTED_JOBS - set(starts)  # a posted job is the main loop's, not the poster's
    seen, stack = set(), list(starts)
    while stack:
        s = stack.pop()
        if s in seen or s in cut:
            continue
        seen.add(s)
        stack += [t for t in refs.get(s, ()) if kind.get(t) in ('function', 'table', 'variable')]
    return seen


def demangle(names):
    out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.split('\n')))


def declared_volatile(root, name):
    short = re.escape(name.split('::')[-1])
    pattern = re.compile(r'^[^\n/]*\bvolatile\b[^\n;(]*\b' + short + r'\b', re.M)
    for folder in ('User', 'fs'):
        for f in os.listdir(os.path.join(root, folder)):
            if pattern.search(open(os.path.join(root, folder, f), errors='replace').read()):
                return True
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--root', default='.')
    ap.add_argument('--doc', help='report the names this file does not mention')
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as out:
        refs, how, kind = read_objects(compile_objects(a.root, out))
    reached = {c: reach(starts, refs, kind) for c, (starts, _) in CONTEXTS.items()}
    variables = sorted({s for r in reached.values() for s in r if kind.get(s) == 'variable'})
    names = demangle(variables)
    doc = open(a.doc).read() if a.doc else None
    missing = []
    for v in variables:
        uses = []
        for c, r in reached.items():
            if v in r:
                acc = set().union(*(how[f].get(v, set()) for f in r if f in how))
                uses.append(f"{c}:{''.join(sorted(acc))}")
        if len(uses) < 2:
            continue
        name = names[v]
        plain = name.split('::')[-1]
        mark = 'volatile' if declared_volatile(a.root, name) else 'plain'
        print(f'{plain:28s} {mark:9s} ' + '  '.join(uses))
        if doc is not None and not re.search(r'\b' + re.escape(plain) + r'\b', doc):
            missing.append(plain)
    if missing:
        print('\nnot in ' + a.doc + ': ' + ', '.join(missing))
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
