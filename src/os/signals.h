#pragma once
// Delivery of SIGINT and SIGTERM to one waiting thread instead of to a handler.

namespace os {

class InterruptChannel {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread. Call it before the first thread starts,
  // so that every thread inherits the mask and a signal stays pending until receive() takes
  // it.
  InterruptChannel();

  // Blocks until SIGINT or SIGTERM arrives; returns its number. One thread at a time.
  int receive();
};

}  // namespace os
