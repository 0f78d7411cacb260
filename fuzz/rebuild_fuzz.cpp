// The rebuild's salvage scan on the input written as a damaged copy of a fixed
// seed table, rebuilt to the seed table's structure.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static mendwell::fuzz::TableHarness instance;
  instance.Rebuild(data, size);
  return 0;
}
