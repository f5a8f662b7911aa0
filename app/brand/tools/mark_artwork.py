#!/usr/bin/env python3
"""Generates the path data of the brand mark (app/brand/mark_artwork.inc).

The cloud is a line about 11 units thick drawn as one closed outline: three circular bumps on a flat
base, open at the bottom where the bolt passes, with round ends. Every outline piece is an exact
offset of the centre line (concentric arcs, parallel lines), so the thickness is constant; arcs become
cubic Bezier curves of at most 60 degrees. The bolt is a six-cornered lightning bolt with rounded
corners. Both are fitted to the extents the mark's frame expects:
  cloud x 70.6..334.5, y 66.2..224.3; bolt x 154.9..246.7, y 115.6..352.5; frame 46,56 288x300.
Run: python3 app/brand/tools/mark_artwork.py > app/brand/mark_artwork.inc
"""
import math

H = 5.5           # half the cloud line's thickness
BASE = 218.8      # y of the cloud line's flat base (centre line)


def fmt(v):
    s = f"{v:.2f}".rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def pt(p):
    return f"{fmt(p[0])},{fmt(p[1])}"


class Path:
    def __init__(self):
        self.parts = []
        self.cur = None
        self.curves = 0
        self.lines = 0
        self.xs, self.ys = [], []

    def move(self, p):
        self.parts.append("M" + pt(p))
        self.cur = p
        self._extent([p])

    def line(self, p):
        self.parts.append("L" + pt(p))
        self.cur = p
        self.lines += 1
        self._extent([p])

    def cubic(self, c1, c2, p):
        self.parts.append("C" + " ".join(pt(q) for q in (c1, c2, p)))
        # extent from samples of the curve (fine enough at 1/200)
        p0 = self.cur
        for i in range(201):
            t = i / 200
            u = 1 - t
            self._extent([(u**3 * p0[0] + 3*u*u*t*c1[0] + 3*u*t*t*c2[0] + t**3 * p[0],
                           u**3 * p0[1] + 3*u*u*t*c1[1] + 3*u*t*t*c2[1] + t**3 * p[1])])
        self.cur = p
        self.curves += 1

    def arc(self, c, r, a0, a1, max_step=math.radians(60)):
        """Arc around c from angle a0 to a1 (radians, y down: increasing angle turns clockwise)."""
        n = max(1, math.ceil(abs(a1 - a0) / max_step - 1e-9))
        d = (a1 - a0) / n
        k = 4 / 3 * math.tan(d / 4)
        for i in range(n):
            b0, b1 = a0 + i * d, a0 + (i + 1) * d
            p0 = (c[0] + r * math.cos(b0), c[1] + r * math.sin(b0))
            p3 = (c[0] + r * math.cos(b1), c[1] + r * math.sin(b1))
            c1 = (p0[0] - k * r * math.sin(b0), p0[1] + k * r * math.cos(b0))
            c2 = (p3[0] + k * r * math.sin(b1), p3[1] - k * r * math.cos(b1))
            self.cubic(c1, c2, p3)

    def close(self):
        self.parts.append("Z")

    def _extent(self, ps):
        for p in ps:
            self.xs.append(p[0])
            self.ys.append(p[1])

    def text(self):
        return "".join(self.parts)


def circle_intersection_upper(c1, r1, c2, r2):
    dx, dy = c2[0] - c1[0], c2[1] - c1[1]
    d = math.hypot(dx, dy)
    a = (r1 * r1 - r2 * r2 + d * d) / (2 * d)
    h = math.sqrt(r1 * r1 - a * a)
    mx, my = c1[0] + a * dx / d, c1[1] + a * dy / d
    p = (mx + h * dy / d, my - h * dx / d)
    q = (mx - h * dy / d, my + h * dx / d)
    return p if p[1] < q[1] else q


def ang(c, p):
    return math.atan2(p[1] - c[1], p[0] - c[0])


def cloud(gap_left, gap_right):
    r1, r2, r3 = 50.0, 74.0, 64.0
    c1 = (70.6 + H + r1, BASE - r1)        # left bump, resting on the base
    c2 = (186.0, 66.2 + H + r2)            # top bump
    c3 = (334.5 - H - r3, BASE - r3)       # right bump, resting on the base
    v12 = circle_intersection_upper(c1, r1, c2, r2)
    v23 = circle_intersection_upper(c2, r2, c3, r3)
    o12 = circle_intersection_upper(c1, r1 + H, c2, r2 + H)
    o23 = circle_intersection_upper(c2, r2 + H, c3, r3 + H)
    tau = 2 * math.pi
    down = math.pi / 2

    p = Path()
    # outer side, left to right over the top
    p.move((gap_left, BASE + H))
    p.line((c1[0], BASE + H))
    a = ang(c1, o12)
    p.arc(c1, r1 + H, down, a + tau if a < down else a)
    a0, a1 = ang(c2, o12), ang(c2, o23)
    a0 = a0 + tau if a0 < 0 else a0
    a1 = a1 + tau if a1 < a0 else a1
    p.arc(c2, r2 + H, a0, a1)
    a0 = ang(c3, o23)
    a0 = a0 + tau if a0 < 0 else a0
    p.arc(c3, r3 + H, a0, down + tau)
    p.line((gap_right, BASE + H))
    # round end at the right part of the gap
    p.arc((gap_right, BASE), H, down, down + math.pi)
    # inner side, right to left
    p.line((c3[0], BASE - H))
    a1 = ang(c3, v23)
    a1 = a1 + tau if a1 < 0 else a1
    p.arc(c3, r3 - H, down + tau, a1)
    join(p, v23, c3, c2)
    a0, a1 = ang(c2, v23), ang(c2, v12)
    a0 = a0 + tau if a0 < 0 else a0
    a1 = a1 + tau if a1 < 0 else a1
    p.arc(c2, r2 - H, a0, a1)
    join(p, v12, c2, c1)
    a0 = ang(c1, v12)
    a0 = a0 + tau if a0 < down else a0
    p.arc(c1, r1 - H, a0, down)
    p.line((gap_left, BASE - H))
    # round end at the left part of the gap
    p.arc((gap_left, BASE), H, -down, down)
    p.close()
    return p


def join(p, v, c_from, c_to):
    """Round join on the inner side of a valley: arc of radius H around v between the two normals."""
    a0, a1 = ang(v, c_from), ang(v, c_to)
    while a1 - a0 > math.pi:
        a1 -= 2 * math.pi
    while a0 - a1 > math.pi:
        a1 += 2 * math.pi
    p.arc(v, H, a0, a1)


def bolt():
    box = (154.9, 115.6, 246.7, 352.5)
    unit = [(0.64, 0.0), (0.0, 0.585), (0.43, 0.585), (0.24, 1.0), (1.0, 0.385), (0.575, 0.385)]
    radius = [7.0, 7.0, 5.0, 7.0, 7.0, 5.0]

    def build(corners):
        p = Path()
        n = len(corners)
        cuts = []
        for i, v in enumerate(corners):
            prv, nxt = corners[i - 1], corners[(i + 1) % n]
            def toward(q, r):
                dx, dy = q[0] - v[0], q[1] - v[1]
                d = math.hypot(dx, dy)
                return (v[0] + r * dx / d, v[1] + r * dy / d)
            cuts.append((toward(prv, radius[i]), v, toward(nxt, radius[i])))
        a, v, b = cuts[0]
        p.move(b)
        for i in list(range(1, n)) + [0]:
            a, v, b = cuts[i]
            p.line(a)
            k = 0.55
            p.cubic((a[0] + k * (v[0] - a[0]), a[1] + k * (v[1] - a[1])),
                    (b[0] + k * (v[0] - b[0]), b[1] + k * (v[1] - b[1])), b)
        p.close()
        return p

    # Rounding pulls the extent in; stretch the corners until the drawn extent is the wanted one.
    lo_x, lo_y, hi_x, hi_y = box
    for _ in range(20):
        corners = [(lo_x + u * (hi_x - lo_x), lo_y + w * (hi_y - lo_y)) for u, w in unit]
        p = build(corners)
        ex = (min(p.xs), min(p.ys), max(p.xs), max(p.ys))
        lo_x -= ex[0] - box[0]
        lo_y -= ex[1] - box[1]
        hi_x -= ex[2] - box[2]
        hi_y -= ex[3] - box[3]
    return p, corners


def x_at(corners, y, edge):
    (x0, y0), (x1, y1) = corners[edge[0]], corners[edge[1]]
    return x0 + (x1 - x0) * (y - y0) / (y1 - y0)


def main():
    b, corners = bolt()
    # The base is open where the bolt crosses it, with a clear space on either side.
    left = x_at(corners, BASE, (0, 1))
    right = x_at(corners, BASE, (4, 3))
    space = 10.0
    c = cloud(left - space - H, right + space + H)
    print("// Generated by app/brand/tools/mark_artwork.py; edit that script, not this file.")
    for name, p in (("kCloudPathData", c), ("kBoltPathData", b)):
        print(f"// {p.curves} cubic curves, {p.lines} lines; x {min(p.xs):.1f}..{max(p.xs):.1f},"
              f" y {min(p.ys):.1f}..{max(p.ys):.1f}")
        print(f"constexpr const char* {name} =")
        chunks, line = [], ""
        for part in p.parts:
            if line and len(line) + len(part) > 96:
                chunks.append(line)
                line = ""
            line += part
        chunks.append(line)
        for i, chunk in enumerate(chunks):
            end = ";" if i == len(chunks) - 1 else ""
            print(f'    "{chunk}"{end}')


if __name__ == "__main__":
    main()
