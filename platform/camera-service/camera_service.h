// The camera service: publishes one session camera to every application of the user's session
// as a PipeWire node, and feeds the node from the camera's media source plug-in, loaded
// through the class registration while at least one consumer reads the node.
//
// The node: `media.class` "Video/Source", `media.role` "Camera", `node.description` the
// camera's friendly name; it drives the graph, one buffer per sample. It offers the source's
// own formats, each as its own fixed-size BGRA format. When the first consumer starts, a feed
// thread loads the plug-in, activates the source, gives it a device of the feed's own and a
// sample allocator, starts it in the consumer's format and pulls one sample after the other
// (the source paces them at the format's rate). The node's buffers
// are memory of the service's own, and the allocator's samples are textures over it
// (buffer_pool.h): the source draws each picture straight into a buffer, which goes out as
// its sample arrives. A sample the source made itself is read into a free buffer. When the
// last consumer leaves, the feed stops and shuts down the source and unloads the plug-in.
//
// Without a PipeWire server the service says once why the camera is not offered and tries
// again every second; a server that goes away, or that takes the connection but does not
// answer within 5 s, is waited for the same way. The node is made once the server has
// answered, under the camera's name, or NAME-2 and "DESCRIPTION (2)" (and so on) when another
// program's node already has it. A feed that fails (the plug-in cannot be loaded) fails the
// node and sends each consumer's program the error on its own node, so that the consumer's
// stream fails with the reason (the server passes no producer's error on); a new node follows
// a second later.
//
// Threads: `run` drives PipeWire's loop on the calling thread; the feed thread only hands
// samples over through a locked slot and wakes the loop; the source's pump thread takes
// buffers from the allocator (see BufferPool for who may touch what).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/com/com.h"

namespace camera_service {

// The node name applications and scripts find the camera by.
inline constexpr const char* kNodeName = "tovra-camera";

struct Options {
  std::string name;         // the camera's friendly name: the node's description
  com::CLSID source{};      // the media source's class
  std::string node_name = kNodeName;
  // Where the service takes its lock, so that one camera never has two nodes.
  std::string lock_path;
  // Ends the service when it reads the end of this descriptor (the registering program's
  // end of a pipe); -1 for none.
  int watch_fd = -1;
  // Whether SIGTERM and SIGINT end the service through the loop (the program; not a test that
  // runs it). The caller blocks both before any thread exists, so that no thread takes them.
  bool handle_signals = false;
  // For measurements: called on the loop thread for each buffer queued with a new sample,
  // with the sample's arrival from the source, the moment the loop took it (and began a copy
  // into the buffer, for a sample of the source's own) and the moment the buffer was queued.
  std::function<void(std::chrono::steady_clock::time_point delivered, std::chrono::steady_clock::time_point copying,
                     std::chrono::steady_clock::time_point queued)>
      on_queued;
};

// Runs until SIGTERM or SIGINT, the end of `watch_fd`, or `stop`; an error when the service
// could not run at all.
[[nodiscard]] base::Result<void> run(const Options& options);

// Ends `run` from another thread (tests and measurements).
void stop();

}  // namespace camera_service
