// The header decoder on the input as a blob and as a whole table file.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mendwell::fuzz::DecodeHeader(data, size);
  return 0;
}
