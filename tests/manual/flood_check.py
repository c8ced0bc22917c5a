#!/usr/bin/env python3
"""Flooding-host check: `flood_check.py make FILE` writes a program of heater
targets (M104 S0.1, S0.2, ...), each followed by a report (M105), with a 20 ms
dwell after every third target so the printer falls behind a host that does not
wait for "ok". `flood_check.py check FILE REPLIES` reads what the printer answered
and checks that every line is accounted for (executed, dropped and named, or
dropped and counted) and that the reports show each accepted target once, in
order, and none whose line was reported dropped."""
import re
import sys

BOOT_OKS, BOOT_REPORTS = 8, 1  # the boot announcement's own "ok" lines and report


def make(path, count=1500):
    lines = []
    for k in range(1, count + 1):
        lines.append('M104 S%d.%d' % (k // 10, k % 10))
        if k % 3 == 0:
            lines.append('G4 P20')
        lines.append('M105')
    open(path, 'w').write('\n'.join(lines) + '\n')


def check(program, replies):
    lines = [l.strip() for l in open(program) if l.strip()]
    out = open(replies, errors='replace').read().replace('\r', '')
    oks = sum(1 for r in out.split('\n') if r == 'ok') - BOOT_OKS
    reports = [float(m) for m in re.findall(r'^ok B:[-0-9.]+ /[-0-9.]+ T0:[-0-9.]+ /([0-9.]+)', out, re.M)]
    reports = reports[BOOT_REPORTS:]
    named = re.findall(r'^Error: command queue full, line dropped: (.*)$', out, re.M)
    counted = sum(int(n) for n in re.findall(r'^Error: command queue full, ([0-9]+) more lines dropped$', out, re.M))
    executed = oks + len(reports) - len(named)
    dropped_targets = {float(d.split('S')[1]) for d in named if d.startswith('M104')}
    print('lines %d: executed %d + dropped and named %d + dropped and counted %d = %d'
          % (len(lines), executed, len(named), counted, executed + len(named) + counted))
    in_order = all(a <= b for a, b in zip(reports, reports[1:]))
    stray = sorted(t for t in set(reports) if t in dropped_targets)
    print('reports %d, in order: %s, showing a dropped target: %s' % (len(reports), in_order, stray))
    return executed + len(named) + counted == len(lines) and in_order and not stray


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2])
    else:
        sys.exit(0 if check(sys.argv[2], sys.argv[3]) else 1)
