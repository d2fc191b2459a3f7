// Stand-ins for the dispatcher queue and the Windows.UI.Composition objects behind a window's
// host backdrop: a compositor, a desktop window target, a sprite visual painted with a host
// backdrop brush, a rounded-rectangle geometry and a geometric clip. Objects are reference
// counted (std::shared_ptr, as COM references) and created through HRESULT calls in the
// platform's order. On Linux nothing is drawn: the objects record their size, corner radius,
// brush, clip and root so that tests can read them; the window's own shape comes from its
// region (SetWindowRgn). Each call asks the backend (window_system.h) whether it succeeds,
// so a test can make any one of them fail.
//
// Threads: the thread that created the dispatcher queue (the UI thread).
#pragma once

#include <memory>
#include <string>

#include "platform/win32/types.h"

namespace win32 {

// ---- Dispatcher queue.
inline constexpr int DQTYPE_THREAD_DEDICATED = 1;
inline constexpr int DQTYPE_THREAD_CURRENT = 2;
inline constexpr int DQTAT_COM_NONE = 0;
inline constexpr int DQTAT_COM_ASTA = 1;
inline constexpr int DQTAT_COM_STA = 2;

struct DispatcherQueueOptions {
  DWORD dwSize;  // 12
  int threadType;
  int apartmentType;
};

class DispatcherQueueController {
 public:
  explicit DispatcherQueueController(DispatcherQueueOptions options) : options_(options) {}
  const DispatcherQueueOptions& options() const { return options_; }

 private:
  DispatcherQueueOptions options_;
};

HRESULT CreateDispatcherQueueController(DispatcherQueueOptions options,
                                        std::shared_ptr<DispatcherQueueController>* out);

namespace composition {

struct Vector2 {
  float X;
  float Y;
  bool operator==(const Vector2&) const = default;
};

class CompositionBrush {
 public:
  virtual ~CompositionBrush() = default;
};

// The brush that shows the blurred desktop behind the window.
class CompositionBackdropBrush final : public CompositionBrush {};

class CompositionGeometry {
 public:
  virtual ~CompositionGeometry() = default;
};

class CompositionRoundedRectangleGeometry final : public CompositionGeometry {
 public:
  HRESULT put_Size(Vector2 size);
  HRESULT put_CornerRadius(Vector2 radius);
  Vector2 Size() const { return size_; }
  Vector2 CornerRadius() const { return corner_radius_; }

 private:
  Vector2 size_{};
  Vector2 corner_radius_{};
};

class CompositionClip {
 public:
  virtual ~CompositionClip() = default;
};

class CompositionGeometricClip final : public CompositionClip {
 public:
  explicit CompositionGeometricClip(std::shared_ptr<CompositionGeometry> geometry) : geometry_(std::move(geometry)) {}
  const std::shared_ptr<CompositionGeometry>& Geometry() const { return geometry_; }

 private:
  std::shared_ptr<CompositionGeometry> geometry_;
};

class Visual {
 public:
  virtual ~Visual() = default;
  HRESULT put_Size(Vector2 size);
  HRESULT put_Clip(std::shared_ptr<CompositionClip> clip);
  Vector2 Size() const { return size_; }
  const std::shared_ptr<CompositionClip>& Clip() const { return clip_; }

 private:
  Vector2 size_{};
  std::shared_ptr<CompositionClip> clip_;
};

class SpriteVisual final : public Visual {
 public:
  HRESULT put_Brush(std::shared_ptr<CompositionBrush> brush);
  const std::shared_ptr<CompositionBrush>& Brush() const { return brush_; }

 private:
  std::shared_ptr<CompositionBrush> brush_;
};

class DesktopWindowTarget {
 public:
  DesktopWindowTarget(HWND hwnd, bool topmost) : hwnd_(hwnd), topmost_(topmost) {}
  HRESULT put_Root(std::shared_ptr<Visual> root);
  const std::shared_ptr<Visual>& Root() const { return root_; }
  HWND Hwnd() const { return hwnd_; }
  bool IsTopmost() const { return topmost_; }

 private:
  HWND hwnd_;
  bool topmost_;
  std::shared_ptr<Visual> root_;
};

class Compositor {
 public:
  // Activates the runtime class "Windows.UI.Composition.Compositor"; needs a dispatcher
  // queue on the calling thread on Windows (here: succeeds without one too).
  static HRESULT ActivateInstance(std::shared_ptr<Compositor>* out);

  // ICompositorDesktopInterop
  HRESULT CreateDesktopWindowTarget(HWND hwnd, BOOL is_topmost, std::shared_ptr<DesktopWindowTarget>* out);
  // ICompositor
  HRESULT CreateSpriteVisual(std::shared_ptr<SpriteVisual>* out);
  // ICompositor3
  HRESULT CreateHostBackdropBrush(std::shared_ptr<CompositionBackdropBrush>* out);
  // ICompositor5
  HRESULT CreateRoundedRectangleGeometry(std::shared_ptr<CompositionRoundedRectangleGeometry>* out);
  // ICompositor6
  HRESULT CreateGeometricClipWithGeometry(std::shared_ptr<CompositionGeometry> geometry,
                                          std::shared_ptr<CompositionGeometricClip>* out);
};

}  // namespace composition
}  // namespace win32
