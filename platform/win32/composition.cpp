// The composition stand-ins: each call asks the backend whether it succeeds, then records.
#include "platform/win32/composition.h"

#include "platform/win32/window.h"
#include "platform/win32/window_system.h"

namespace win32 {

namespace {
HRESULT ask(std::string_view call) { return window_system().composition_call(call); }
}  // namespace

HRESULT CreateDispatcherQueueController(DispatcherQueueOptions options,
                                        std::shared_ptr<DispatcherQueueController>* out) {
  // The checks run in a fixed order: null out pointer, then clearing the old value, then
  // arguments, then the backend, so on any later failure the caller's pointer is left empty.
  if (!out) return E_POINTER;
  out->reset();
  // dwSize must equal the struct's size as on Windows; any other value fails before the backend is
  // asked.
  if (options.dwSize != sizeof(DispatcherQueueOptions)) return E_INVALIDARG;
  if (HRESULT hr = ask("CreateDispatcherQueueController"); FAILED(hr)) return hr;
  *out = std::make_shared<DispatcherQueueController>(options);
  return S_OK;
}

namespace composition {

// Setters ask the backend before storing, so a failed call leaves the previous size in place.
HRESULT CompositionRoundedRectangleGeometry::put_Size(Vector2 size) {
  if (HRESULT hr = ask("Geometry.put_Size"); FAILED(hr)) return hr;
  size_ = size;
  return S_OK;
}

HRESULT CompositionRoundedRectangleGeometry::put_CornerRadius(Vector2 radius) {
  if (HRESULT hr = ask("Geometry.put_CornerRadius"); FAILED(hr)) return hr;
  corner_radius_ = radius;
  return S_OK;
}

HRESULT Visual::put_Size(Vector2 size) {
  if (HRESULT hr = ask("Visual.put_Size"); FAILED(hr)) return hr;
  size_ = size;
  return S_OK;
}

// The clip is shared, not copied: the visual holds a reference alongside the caller's.
HRESULT Visual::put_Clip(std::shared_ptr<CompositionClip> clip) {
  if (HRESULT hr = ask("put_Clip"); FAILED(hr)) return hr;
  clip_ = std::move(clip);
  return S_OK;
}

HRESULT SpriteVisual::put_Brush(std::shared_ptr<CompositionBrush> brush) {
  if (HRESULT hr = ask("put_Brush"); FAILED(hr)) return hr;
  brush_ = std::move(brush);
  return S_OK;
}

// Replaces any previous root; a null root is accepted and clears it once the backend agrees.
HRESULT DesktopWindowTarget::put_Root(std::shared_ptr<Visual> root) {
  if (HRESULT hr = ask("put_Root"); FAILED(hr)) return hr;
  root_ = std::move(root);
  return S_OK;
}

// Each successful call makes a fresh compositor; no instance is shared between callers.
HRESULT Compositor::ActivateInstance(std::shared_ptr<Compositor>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (HRESULT hr = ask("Compositor.ActivateInstance"); FAILED(hr)) return hr;
  *out = std::make_shared<Compositor>();
  return S_OK;
}

HRESULT Compositor::CreateDesktopWindowTarget(HWND hwnd, BOOL is_topmost, std::shared_ptr<DesktopWindowTarget>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // The window is checked before the backend is asked, so a null or destroyed handle gives
  // E_HANDLE even when the backend would succeed.
  if (!IsWindow(hwnd)) return E_HANDLE;
  if (HRESULT hr = ask("CreateDesktopWindowTarget"); FAILED(hr)) return hr;
  *out = std::make_shared<DesktopWindowTarget>(hwnd, is_topmost != FALSE);
  return S_OK;
}

HRESULT Compositor::CreateSpriteVisual(std::shared_ptr<SpriteVisual>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (HRESULT hr = ask("CreateSpriteVisual"); FAILED(hr)) return hr;
  *out = std::make_shared<SpriteVisual>();
  return S_OK;
}

HRESULT Compositor::CreateHostBackdropBrush(std::shared_ptr<CompositionBackdropBrush>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (HRESULT hr = ask("CreateHostBackdropBrush"); FAILED(hr)) return hr;
  *out = std::make_shared<CompositionBackdropBrush>();
  return S_OK;
}

HRESULT Compositor::CreateRoundedRectangleGeometry(std::shared_ptr<CompositionRoundedRectangleGeometry>* out) {
  if (!out) return E_POINTER;
  out->reset();
  if (HRESULT hr = ask("CreateRoundedRectangleGeometry"); FAILED(hr)) return hr;
  *out = std::make_shared<CompositionRoundedRectangleGeometry>();
  return S_OK;
}

HRESULT Compositor::CreateGeometricClipWithGeometry(std::shared_ptr<CompositionGeometry> geometry,
                                                    std::shared_ptr<CompositionGeometricClip>* out) {
  if (!out) return E_POINTER;
  out->reset();
  // A null geometry is rejected before the backend is asked, so a clip made here always holds one.
  if (!geometry) return E_INVALIDARG;
  if (HRESULT hr = ask("CreateGeometricClipWithGeometry"); FAILED(hr)) return hr;
  *out = std::make_shared<CompositionGeometricClip>(std::move(geometry));
  return S_OK;
}

}  // namespace composition
}  // namespace win32
