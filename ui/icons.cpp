// Vector icons for the "Segoe Fluent Icons" code points the views use, drawn on a 16-unit
// grid inside the glyph's em square in the text colour.
#include <cmath>
#include <numbers>

#include "ui/text_system.h"

namespace ui::detail {

namespace {

// Collects the vector paths of one glyph. Callers give coordinates on a 16-unit grid, and at()
// scales both axes by the box's width. The box's height is never consulted, so a non-square box
// keeps square proportions. Each drawing call appends its finished path in call order, and take()
// hands them all over.
class Icon {
 public:
  // One grid unit in box units: a box 32 wide gives u_ = 2, so grid point (8, 8) lands 16 right of
  // and 16 below the box origin.
  explicit Icon(Bounds box) : box_(box), u_(box.size.width / 16.0f) {}

  Point at(float x, float y) const { return {box_.origin.x + x * u_, box_.origin.y + y * u_}; }

  // An open or closed polyline, stroked with round ends.
  void stroke(std::initializer_list<Point> points, bool closed = false, float width = 1.3f) {
    // The stroke width is also given in grid units, so the default 1.3 becomes 2.6 in a 32-wide
    // box.
    PathBuilder b = PathBuilder::stroke(width * u_, round_options());
    trace(b, points);
    // Closing joins the last point back to the first, which gives the triangles and outlines below
    // their final side.
    if (closed) b.close();
    add(b);
  }

  void fill(std::initializer_list<Point> points) {
    PathBuilder b = PathBuilder::fill();
    trace(b, points);
    b.close();
    add(b);
  }

  void rounded_rect(float x, float y, float w, float h, float r, bool filled, float width = 1.3f) {
    PathBuilder b = filled ? PathBuilder::fill() : PathBuilder::stroke(width * u_, round_options());
    // Each corner is a quadratic curve whose control point is the square corner, so the curve
    // starts r units from that corner along both sides. Every caller keeps r within half the width
    // and height.
    b.move_to(at(x + r, y));
    b.line_to(at(x + w - r, y));
    b.quad_to(at(x + w, y), at(x + w, y + r));
    b.line_to(at(x + w, y + h - r));
    b.quad_to(at(x + w, y + h), at(x + w - r, y + h));
    b.line_to(at(x + r, y + h));
    b.quad_to(at(x, y + h), at(x, y + h - r));
    b.line_to(at(x, y + r));
    b.quad_to(at(x, y), at(x + r, y));
    b.close();
    add(b);
  }

  // A circle, or an arc from `from` to `to` radians (clockwise on screen).
  void circle(float cx, float cy, float r, bool filled, float width = 1.3f, float from = 0,
              float to = 2 * std::numbers::pi_v<float>) {
    PathBuilder b = filled ? PathBuilder::fill() : PathBuilder::stroke(width * u_, round_options());
    // A fixed 32 segments approximate the curve, so a partial arc gets proportionally shorter
    // segments than a full circle.
    const int steps = 32;
    for (int i = 0; i <= steps; ++i) {
      // With from = 0 and to = 2π, i = 8 gives a = π/2 and the point (cx, cy + r). That point is
      // below the centre because y grows downward, which is why angles run clockwise on screen.
      float a = from + (to - from) * static_cast<float>(i) / steps;
      Point p = at(cx + r * std::cos(a), cy + r * std::sin(a));
      if (i == 0) {
        b.move_to(p);
      } else {
        b.line_to(p);
      }
    }
    // Only a full turn is closed, with 1e-3 of slack for float rounding of 2π. Arcs stay open so
    // their round caps show at both ends.
    if (to - from >= 2 * std::numbers::pi_v<float> - 1e-3f) b.close();
    add(b);
  }

  // Moves the paths out and leaves the vector in a moved-from state, so take should be the last
  // call on an icon.
  std::vector<PathBuilder::Path> take() { return std::move(paths_); }

 private:
  static StrokeOptions round_options() {
    StrokeOptions o;
    o.cap = LineCap::Round;
    o.join = LineJoin::Round;
    return o;
  }
  void trace(PathBuilder& b, std::initializer_list<Point> points) const {
    bool first = true;
    for (Point p : points) {
      if (first) {
        b.move_to(at(p.x, p.y));
      } else {
        b.line_to(at(p.x, p.y));
      }
      first = false;
    }
  }
  void add(const PathBuilder& b) {
    // When build yields no path, nothing is appended and the glyph simply lacks that part.
    if (auto p = b.build()) paths_.push_back(std::move(*p));
  }

  Bounds box_;
  float u_;
  std::vector<PathBuilder::Path> paths_;
};

constexpr float kPi = std::numbers::pi_v<float>;

}  // namespace

// Accepts exactly the code points that fluent_icon_paths draws; any other code point would get its
// placeholder box.
bool is_fluent_icon(uint32_t code_point) {
  switch (code_point) {
    case 0xE70D: case 0xE713: case 0xE714: case 0xE71A: case 0xE722: case 0xE72B: case 0xE740:
    case 0xE74F: case 0xE768: case 0xE769: case 0xE76C: case 0xE76E: case 0xE7AD: case 0xE7BA:
    case 0xE7C8: case 0xE7F4: case 0xE8AB: case 0xE8BB: case 0xE8EA: case 0xE946:
      return true;
    default:
      return false;
  }
}

std::vector<PathBuilder::Path> fluent_icon_paths(uint32_t code_point, Bounds box) {
  // The Icon is local, so each call starts with an empty path list scaled to the given box.
  Icon i(box);
  switch (code_point) {
    case 0xE722:  // camera
      i.rounded_rect(1.5f, 4.5f, 13, 9, 2, false);
      i.stroke({{5.5f, 4.5f}, {6.5f, 2.5f}, {9.5f, 2.5f}, {10.5f, 4.5f}});
      i.circle(8, 9, 2.4f, false);
      break;
    case 0xE7C8:  // record
      i.circle(8, 8, 5, true);
      break;
    case 0xE769:  // pause
      i.rounded_rect(4, 2.5f, 2.6f, 11, 0.8f, true);
      i.rounded_rect(9.4f, 2.5f, 2.6f, 11, 0.8f, true);
      break;
    case 0xE768:  // play
      i.fill({{4.5f, 2.5f}, {13, 8}, {4.5f, 13.5f}});
      break;
    case 0xE71A:  // stop
      i.rounded_rect(3, 3, 10, 10, 1.8f, true);
      break;
    case 0xE8AB:  // mirror
      i.stroke({{6.5f, 3}, {6.5f, 13}, {1.5f, 13}}, true);
      i.stroke({{9.5f, 3}, {9.5f, 13}, {14.5f, 13}}, true);
      break;
    case 0xE7AD: {  // switch camera: two arrows turning round the lens, unlike the photo's camera
      constexpr float kRadius = 5.5f, kGap = 0.3f, kHead = 1.7f;
      // Two half-turns, starting on the left (π) and on the right (0). Each arc begins kGap after
      // its start and ends kGap before the other arc's start, leaving 0.6-radian openings. For
      // start = 0 the arc runs from 0.3 to about 2.84 radians.
      for (const float start : {kPi, 0.0f}) {
        const float end = start + kPi - kGap;
        i.circle(8, 8, kRadius, false, 1.3f, start + kGap, end);
        // The arrow's head at the arc's end, pointing on round.
        const Point tip_at{8 + kRadius * std::cos(end), 8 + kRadius * std::sin(end)};
        // along is the unit tangent in the direction of increasing angle, so the tip lies kHead
        // past the arc's end. out is the radial direction, so the base spans 2·kHead across the
        // arc.
        const Point along{-std::sin(end), std::cos(end)};
        const Point out{std::cos(end), std::sin(end)};
        i.fill({{tip_at.x + along.x * kHead, tip_at.y + along.y * kHead},
                {tip_at.x + out.x * kHead, tip_at.y + out.y * kHead},
                {tip_at.x - out.x * kHead, tip_at.y - out.y * kHead}});
      }
      i.circle(8, 8, 1.7f, true);
      break;
    }
    case 0xE740:  // sliders
      i.stroke({{2, 4.5f}, {14, 4.5f}});
      i.stroke({{2, 11.5f}, {14, 11.5f}});
      i.circle(5.5f, 4.5f, 1.8f, true);
      i.circle(10.5f, 11.5f, 1.8f, true);
      break;
    case 0xE713:  // settings gear
      i.circle(8, 8, 2.2f, false);
      i.circle(8, 8, 5, false);
      // Eight teeth, one every π/4 radians, each a short thick radial stroke from the ring at
      // radius 5 out to 6.8.
      for (int k = 0; k < 8; ++k) {
        float a = static_cast<float>(k) * kPi / 4;
        i.stroke({{8 + 5 * std::cos(a), 8 + 5 * std::sin(a)}, {8 + 6.8f * std::cos(a), 8 + 6.8f * std::sin(a)}}, false,
                 1.8f);
      }
      break;
    case 0xE72B:  // back
      i.stroke({{13.5f, 8}, {2.5f, 8}});
      i.stroke({{7, 3.5f}, {2.5f, 8}, {7, 12.5f}});
      break;
    case 0xE70D:  // chevron down (minimise)
    // E76E shares the chevron drawing with E70D.
    case 0xE76E:
      i.stroke({{3, 5.5f}, {8, 10.5f}, {13, 5.5f}});
      break;
    case 0xE76C:  // chevron right
      i.stroke({{5.5f, 3}, {10.5f, 8}, {5.5f, 13}});
      break;
    case 0xE8BB:  // close
      i.stroke({{3, 3}, {13, 13}});
      i.stroke({{13, 3}, {3, 13}});
      break;
    case 0xE7F4:  // monitor
      i.rounded_rect(1.5f, 2.5f, 13, 9, 1.5f, false);
      i.stroke({{8, 11.5f}, {8, 14}});
      i.stroke({{5, 14}, {11, 14}});
      break;
    case 0xE7BA:  // warning
      i.stroke({{8, 1.8f}, {14.6f, 13.8f}, {1.4f, 13.8f}}, true);
      i.stroke({{8, 6}, {8, 9.8f}});
      i.circle(8, 11.8f, 0.8f, true);
      break;
    case 0xE74F:  // check in a circle
      i.circle(8, 8, 6.2f, false);
      i.stroke({{5, 8.2f}, {7.2f, 10.4f}, {11, 6}});
      break;
    case 0xE946:  // info
      i.circle(8, 8, 6.2f, false);
      i.stroke({{8, 7.2f}, {8, 11.5f}});
      i.circle(8, 4.9f, 0.8f, true);
      break;
    case 0xE8EA:  // phone
      i.rounded_rect(4, 1.5f, 8, 13, 1.8f, false);
      i.stroke({{7, 12}, {9, 12}});
      break;
    case 0xE714:  // video
      i.rounded_rect(1.5f, 4, 9.5f, 8, 1.8f, false);
      i.stroke({{11, 7}, {14.5f, 5}, {14.5f, 11}, {11, 9}}, true);
      break;
    default:  // a code point without a drawing: an empty box, so the gap is visible
      // Drawn with a thinner 1-unit outline.
      i.rounded_rect(3, 2, 10, 12, 1, false, 1);
      break;
  }
  return i.take();
}

}  // namespace ui::detail
