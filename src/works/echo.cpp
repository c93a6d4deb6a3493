/*
 * Builds the answer in memory alone; no arguments give an empty text.
 */
#include "works/works.h"

namespace works {

Result Echo(std::span<const std::string> param) {
  std::string out;
  for (const std::string& word : param) {
    out += word;
    out += ' ';
  }
  return out;
}

}  // namespace works
