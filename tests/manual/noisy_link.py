#!/usr/bin/env python3
# A serial line that damages bytes: a pseudo-terminal for the host (LINK) joined
# to the printer's pseudo-terminal (PRINTER). Host->printer: one bit flipped in
# about 1 of every EVERY bytes (seeded); printer->host unchanged. The flips go to
# LINK.log.  Usage: noisy_link.py PRINTER LINK EVERY SEED
import os, sys, tty, select, random, signal
printer, link, every, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
master, slave = os.openpty()
tty.setraw(slave)
try: os.unlink(link)
except FileNotFoundError: pass
os.symlink(os.ttyname(slave), link)
dev = None
flipped = total = 0
log = open(link + '.log', 'w')
def stop(*_):
    log.write('bytes=%d flipped=%d\n' % (total, flipped)); log.close(); sys.exit(0)
signal.signal(signal.SIGTERM, stop); signal.signal(signal.SIGINT, stop)
while True:
    fds = [master] + ([dev] if dev is not None else [])
    r, _, _ = select.select(fds, [], [], 0.5)
    if master in r:
        try: data = bytearray(os.read(master, 4096))
        except OSError: continue  # host closed its end
        if dev is None:
            dev = os.open(printer, os.O_RDWR | os.O_NOCTTY); tty.setraw(dev)
        for i in range(len(data)):
            total += 1
            if rng.randrange(every) == 0:
                data[i] ^= 1 << rng.randrange(8); flipped += 1
                log.write('flip at byte %d -> %r\n' % (total, bytes([data[i]]))); log.flush()
        os.write(dev, bytes(data))
    if dev is not None and dev in r:
        try: os.write(master, os.read(dev, 4096))
        except OSError: pass
