// Table properties and verification on the input written as a table file.
// The sessions are opened once for the whole run.
#include "fuzz/entries.h"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created on first use and destroyed at exit, which removes the scratch
  // directory when the run ends normally.
  static mendwell::fuzz::TableHarness instance;
  instance.Verify(data, size);
  return 0;
}
