#include "app/brand/svg_path.h"

#include "app/brand/mark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace ZemboBrand {
namespace {

struct El {
  QPainterPath::ElementType type;
  double x;
  double y;
  bool operator==(const El& o) const { return type == o.type && qFuzzyCompare(1 + x, 1 + o.x) && qFuzzyCompare(1 + y, 1 + o.y); }
};

std::ostream& operator<<(std::ostream& os, const El& e) {
  static const char* names[] = {"Move", "Line", "Curve", "Data"};
  return os << names[e.type] << "(" << e.x << ", " << e.y << ")";
}

constexpr auto M = QPainterPath::MoveToElement;
constexpr auto L = QPainterPath::LineToElement;
constexpr auto C = QPainterPath::CurveToElement;
constexpr auto D = QPainterPath::CurveToDataElement;

std::vector<El> elements(const QPainterPath& path) {
  std::vector<El> out;
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    out.push_back({e.type, e.x, e.y});
  }
  return out;
}

struct Case {
  const char* data;
  std::vector<El> expected;
};

// Curves are a CurveTo (first control point) and two data elements (second control point, end).
const Case kCases[] = {
    // further pairs after a move draw lines, absolute and relative
    {"M10,10 20,20", {{M, 10, 10}, {L, 20, 20}}},
    {"m10,10 5,5", {{M, 10, 10}, {L, 15, 15}}},
    {"M1,1 L2,2 3,3", {{M, 1, 1}, {L, 2, 2}, {L, 3, 3}}},
    // S reflects the last control point about the current point after a curve
    {"M0,0 C0,10 10,10 10,0 S20,-10 20,0",
     {{M, 0, 0}, {C, 0, 10}, {D, 10, 10}, {D, 10, 0}, {C, 10, -10}, {D, 20, -10}, {D, 20, 0}}},
    {"m1,1 c1,1 2,2 3,0 s1,1 2,0",
     {{M, 1, 1}, {C, 2, 2}, {D, 3, 3}, {D, 4, 1}, {C, 5, -1}, {D, 5, 2}, {D, 6, 1}}},
    {"M0,0 C0,10 10,10 10,0 S20,-10 20,0 S30,10 30,0",
     {{M, 0, 0}, {C, 0, 10}, {D, 10, 10}, {D, 10, 0}, {C, 10, -10}, {D, 20, -10}, {D, 20, 0},
      {C, 20, 10}, {D, 30, 10}, {D, 30, 0}}},
    // ... and starts at the current point when the group before drew no curve
    {"M1,1 S5,5 9,1", {{M, 1, 1}, {C, 1, 1}, {D, 5, 5}, {D, 9, 1}}},
    {"M0,0 C0,10 10,10 10,0 L20,0 S25,5 30,0",
     {{M, 0, 0}, {C, 0, 10}, {D, 10, 10}, {D, 10, 0}, {L, 20, 0}, {C, 20, 0}, {D, 25, 5}, {D, 30, 0}}},
    // Z closes, the start point becomes current, and a relative command continues from it
    {"M5,5 L10,10 Z l1,1", {{M, 5, 5}, {L, 10, 10}, {L, 5, 5}, {M, 5, 5}, {L, 6, 6}}},
    {"M10,10 l5,0 z m1,1", {{M, 10, 10}, {L, 15, 10}, {L, 10, 10}, {M, 11, 11}}},
    {"M0,0 C0,10 10,10 10,0 Z S5,5 9,1",
     {{M, 0, 0}, {C, 0, 10}, {D, 10, 10}, {D, 10, 0}, {L, 0, 0}, {M, 0, 0}, {C, 0, 0}, {D, 5, 5}, {D, 9, 1}}},
    // H and V, absolute and relative
    {"M1,2 H5 V7 h-1 v-2", {{M, 1, 2}, {L, 5, 2}, {L, 5, 7}, {L, 4, 7}, {L, 4, 5}}},
    // numbers before the first command and after Z are dropped
    {"10 20 M1,1", {{M, 1, 1}}},
    {"M0,0 L1,0 Z 5 5", {{M, 0, 0}, {L, 1, 0}, {L, 0, 0}}},
    // unsupported commands (arcs, quadratic curves) lose their numbers and draw nothing
    {"M0,0 A5 5 0 0 1 10 10 L3,3", {{M, 0, 0}, {L, 3, 3}}},
    {"M0,0 Q5,5 10,0 T20,0 L3,3", {{M, 0, 0}, {L, 3, 3}}},
    // numbers that run into each other
    {"M1.5.5", {{M, 1.5, 0.5}}},
    {"M3-2", {{M, 3, -2}}},
    {"M-.5-.5L.25.75", {{M, -0.5, -0.5}, {L, 0.25, 0.75}}},
    {"M1e1,2E-1 L+1,+2", {{M, 10, 0.2}, {L, 1, 2}}},
    // separators of every kind
    {"M\t1\n2\r\nL 3 , 4", {{M, 1, 2}, {L, 3, 4}}},
    {"M1 2L3 4", {{M, 1, 2}, {L, 3, 4}}},
    // a group too short for its command draws nothing, and its numbers do not leak into the next
    {"M0,0 C1,1 2,2", {{M, 0, 0}}},
    {"M0,0 L5 L10,10", {{M, 0, 0}, {L, 10, 10}}},
    {"M0,0 L1,1 2", {{M, 0, 0}, {L, 1, 1}}},
    // stray characters are skipped
    {"M0,0 # L1;1", {{M, 0, 0}, {L, 1, 1}}},
    {"M1,1 - . L2,2 -", {{M, 1, 1}, {L, 2, 2}}},
    // a bare "e" is no exponent but a letter, that is an unknown command
    {"M1e,2", {}},
    // a line before any move starts at the origin
    {"L4,4", {{M, 0, 0}, {L, 4, 4}}},
    {"", {}},
    {"   ,, ", {}},
};

TEST(ParseSVGPathTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("data: \"") + c.data + "\"");
    EXPECT_EQ(elements(parseSVGPath(c.data)), c.expected);
  }
}

TEST(ParseSVGPathTest, AnyTextEndsWithAPathOfFiniteCoordinates) {
  // Deterministic noise over the characters the reader treats specially: it always terminates, never
  // reads out of bounds (the sanitizer build checks), and never puts a non-finite point in the path.
  const std::string alphabet = "MmLlHhVvCcSsZzAaQqEe0123456789.-+, \t\n#;";
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text(next() % 40, ' ');
    for (char& ch : text) ch = alphabet[next() % alphabet.size()];
    if (round % 7 == 0) text += "1e999 -1e999 1e-999";
    const QPainterPath path = parseSVGPath(text);
    for (int i = 0; i < path.elementCount(); ++i) {
      const auto e = path.elementAt(i);
      ASSERT_TRUE(std::isfinite(e.x) && std::isfinite(e.y)) << "data: " << text;
    }
  }
}

struct Artwork {
  const char* name;
  const QPainterPath& path;
  int curves;
  int lines;
  QRectF extent;
};

TEST(ParseSVGPathTest, BuiltInArtworkIsOneClosedOutlineWithinItsExtent) {
  const Artwork artworks[] = {
      {"cloud", ZemboMark::cloud(), 27, 4, QRectF(QPointF(70.6, 66.2), QPointF(334.5, 224.3))},
      {"bolt", ZemboMark::bolt(), 6, 6, QRectF(QPointF(154.9, 115.6), QPointF(246.7, 352.5))},
  };
  for (const Artwork& a : artworks) {
    SCOPED_TRACE(a.name);
    int moves = 0, curves = 0, lines = 0;
    for (const El& e : elements(a.path)) {
      moves += e.type == M;
      curves += e.type == C;
      lines += e.type == L;
    }
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(curves, a.curves);
    // the data ends on its start point, so closing adds no segment
    EXPECT_EQ(lines, a.lines);
    const auto first = a.path.elementAt(0);
    const auto last = a.path.elementAt(a.path.elementCount() - 1);
    EXPECT_NEAR(first.x, last.x, 1e-9);
    EXPECT_NEAR(first.y, last.y, 1e-9);
    const QRectF box = a.path.boundingRect();
    EXPECT_NEAR(box.left(), a.extent.left(), 0.15);
    EXPECT_NEAR(box.right(), a.extent.right(), 0.15);
    EXPECT_NEAR(box.top(), a.extent.top(), 0.15);
    EXPECT_NEAR(box.bottom(), a.extent.bottom(), 0.15);
  }
}

}  // namespace
}  // namespace ZemboBrand
