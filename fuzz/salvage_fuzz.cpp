// The rebuild's salvage scan in memory, on the input written as a table file.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static mendwell::fuzz::SalvageHarness instance;
  instance.Scan(data, size);
  return 0;
}
