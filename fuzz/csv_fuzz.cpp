// The CSV reader over every record of the input.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mendwell::fuzz::ReadCsv(data, size);
  return 0;
}
