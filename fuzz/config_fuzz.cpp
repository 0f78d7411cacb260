// The engine configuration parser on the input as the file's text.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mendwell::fuzz::ParseConfigText(data, size);
  return 0;
}
