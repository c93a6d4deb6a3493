#pragma once
// One chat request or answer, and the queue type that carries them between tasks.

#include <string>

#include "os/bounded_queue.h"

struct commandMsg {
  std::string remote;   // the peer's chat address (full with resource, or bare)
  std::string message;  // the body
};

// Diagnostic rendering of a record: "{remote message}".
inline void AppendTo(std::string& out, const commandMsg& msg) {
  out += '{';
  out += msg.remote;
  out += ' ';
  out += msg.message;
  out += '}';
}

using commandQueue = os::BoundedQueue<commandMsg>;
