#include "xmpp/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace xmpp {
namespace {

// `size` bytes from the kernel's generator.
void kernelRandom(unsigned char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(into + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Only a kernel without getrandom(2) gets here; ids without randomness are no option.
      std::perror("getrandom");
      std::abort();
    }
  }
}

std::string hex64(std::uint64_t value, bool padded) {
  char digits[17];
  std::snprintf(digits, sizeof digits, padded ? "%016" PRIx64 : "%" PRIx64, value);
  return digits;
}

// The kernel seeds each thread's generator once, instead of a system call per stanza.
// SplitMix64 (Steele, Lea, Flood 2014) gives every 64-bit value once per period.
std::uint64_t idNumber() {
  thread_local std::uint64_t state = [] {
    std::uint64_t seed;
    kernelRandom(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    return seed;
  }();
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string RandomId() { return hex64(idNumber(), true); }

std::string RandomHex64() { return hex64(idNumber(), false); }

std::string SecretHex(std::size_t bytes) {
  std::vector<unsigned char> secret(bytes);
  kernelRandom(secret.data(), secret.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : secret) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace xmpp
