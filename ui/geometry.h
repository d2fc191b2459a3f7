// Plain geometry and colour values of the UI layer. Sizes are logical pixels unless a name
// says "device"; a device pixel is a logical pixel times the window's scale factor.
#pragma once

#include <algorithm>
#include <cstdint>

namespace ui {

struct Point {
  float x = 0;
  float y = 0;

  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend Point operator*(Point a, float s) { return {a.x * s, a.y * s}; }
  bool operator==(const Point&) const = default;
};

struct Size {
  float width = 0;
  float height = 0;

  friend Size operator*(Size a, float s) { return {a.width * s, a.height * s}; }
  bool operator==(const Size&) const = default;
};

struct Bounds {
  Point origin;
  Size size;

  float left() const { return origin.x; }
  float top() const { return origin.y; }
  float right() const { return origin.x + size.width; }
  float bottom() const { return origin.y + size.height; }
  Point center() const { return {origin.x + size.width * 0.5f, origin.y + size.height * 0.5f}; }
  bool empty() const { return !(size.width > 0) || !(size.height > 0); }

  // Half-open: the right and bottom edges are outside.
  bool contains(Point p) const { return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom(); }

  // The overlap of two rectangles; an empty size when they do not overlap.
  Bounds intersect(const Bounds& other) const {
    float l = std::max(left(), other.left());
    float t = std::max(top(), other.top());
    float r = std::min(right(), other.right());
    float b = std::min(bottom(), other.bottom());
    return {{l, t}, {std::max(0.0f, r - l), std::max(0.0f, b - t)}};
  }

  Bounds scale(float s) const { return {origin * s, size * s}; }
  Bounds offset(Point by) const { return {origin + by, size}; }
  bool operator==(const Bounds&) const = default;
};

template <typename T>
struct Edges {
  T top{};
  T right{};
  T bottom{};
  T left{};

  static Edges all(T v) { return {v, v, v, v}; }
  bool operator==(const Edges&) const = default;
};

template <typename T>
struct Corners {
  T top_left{};
  T top_right{};
  T bottom_right{};
  T bottom_left{};

  static Corners all(T v) { return {v, v, v, v}; }
  bool operator==(const Corners&) const = default;
};

// sRGB colour with straight (not premultiplied) alpha, each channel 0..1.
struct Rgba {
  float r = 0;
  float g = 0;
  float b = 0;
  float a = 0;

  bool transparent() const { return a <= 0; }
  Rgba with_alpha(float alpha) const { return {r, g, b, alpha}; }
  bool operator==(const Rgba&) const = default;
};

// 0xRRGGBB, opaque; the upper byte is ignored.
constexpr Rgba rgb(uint32_t hex) {
  return {static_cast<float>((hex >> 16) & 0xFF) / 255.0f, static_cast<float>((hex >> 8) & 0xFF) / 255.0f,
          static_cast<float>(hex & 0xFF) / 255.0f, 1.0f};
}

// 0xRRGGBBAA.
constexpr Rgba rgba(uint32_t hex) {
  return {static_cast<float>((hex >> 24) & 0xFF) / 255.0f, static_cast<float>((hex >> 16) & 0xFF) / 255.0f,
          static_cast<float>((hex >> 8) & 0xFF) / 255.0f, static_cast<float>(hex & 0xFF) / 255.0f};
}

constexpr Rgba black() { return {0, 0, 0, 1}; }
constexpr Rgba white() { return {1, 1, 1, 1}; }
constexpr Rgba transparent_black() { return {0, 0, 0, 0}; }

}  // namespace ui
