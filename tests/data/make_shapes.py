#!/usr/bin/env python3
"""Writes the binary STL shapes the G-code files here were sliced from:
cube20.stl (a 20 mm cube) and cylinder20.stl (20 mm across, 6 mm high, 64 facets)."""
import math
import struct


def write_stl(path, triangles):
    with open(path, 'wb') as f:
        f.write(b'\0' * 80)
        f.write(struct.pack('<I', len(triangles)))
        for a, b, c in triangles:
            u = [b[i] - a[i] for i in range(3)]
            v = [c[i] - a[i] for i in range(3)]
            n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
            length = math.sqrt(sum(x * x for x in n)) or 1.0
            f.write(struct.pack('<12fH', *(x / length for x in n), *a, *b, *c, 0))


def cube(side):
    p = [(x, y, z) for z in (0, side) for y in (0, side) for x in (0, side)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    triangles = []
    for a, b, c, d in quads:
        triangles += [(p[a], p[b], p[c]), (p[a], p[c], p[d])]
    return triangles


def cylinder(radius, height, facets=64):
    triangles = []
    for i in range(facets):
        a0, a1 = 2 * math.pi * i / facets, 2 * math.pi * (i + 1) / facets
        p0 = (radius * math.cos(a0), radius * math.sin(a0))
        p1 = (radius * math.cos(a1), radius * math.sin(a1))
        triangles.append(((0, 0, 0), (p1[0], p1[1], 0), (p0[0], p0[1], 0)))
        triangles.append(((0, 0, height), (p0[0], p0[1], height), (p1[0], p1[1], height)))
        triangles.append(((p0[0], p0[1], 0), (p1[0], p1[1], 0), (p1[0], p1[1], height)))
        triangles.append(((p0[0], p0[1], 0), (p1[0], p1[1], height), (p0[0], p0[1], height)))
    return triangles


if __name__ == '__main__':
    write_stl('cube20.stl', cube(20.0))
    write_stl('cylinder20.stl', cylinder(10.0, 6.0))
