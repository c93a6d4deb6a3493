#pragma once
// Delivery of SIGINT to one waiting thread instead of to a handler.

namespace os {

class InterruptChannel {
 public:
  // Blocks SIGINT in the calling thread. Call it before the first thread starts, so that
  // every thread inherits the mask and the signal stays pending until receive() takes it.
  InterruptChannel();

  // Blocks until SIGINT arrives; returns its number. One thread at a time.
  int receive();
};

}  // namespace os
