// A reader for the subset of SVG path data the brand's artwork is written in.
#pragma once

#include <QPainterPath>

#include <string_view>

namespace ZemboBrand {

QPainterPath parseSVGPath(std::string_view data);
// Builds a path from SVG path data made of the commands M, L, H, V, C, S and Z, absolute (upper
// case) and relative (lower case). Never fails:
//  - blanks, commas, tabs, line feeds and carriage returns separate tokens; numbers may also run into
//    each other where a sign or a second decimal point starts the next ("1.5.5" is 1.5 and .5,
//    "3-2" is 3 and -2); exponents are read ("1e2");
//  - further coordinate pairs after M (m) draw lines, as after L (l);
//  - S (s) reflects the last control point only right after C, c, S or s, else it starts at the
//    current point;
//  - numbers before the first command, after Z, or after any other letter (arcs, quadratic curves)
//    are dropped and draw nothing;
//  - numbers left over from a command, too few for one more group, are dropped when the next
//    command letter comes;
//  - any other character is skipped.
// Coordinates are taken as they stand (y grows downwards, as in Qt).

}  // namespace ZemboBrand
