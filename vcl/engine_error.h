// Engine failures as C++ exceptions.
#pragma once

#include <stdexcept>

#include "nex/errors.h"

namespace vcl {

// A failed engine call. what() is nex::ErrorMessage(code()) as it read when
// the error was raised (the engine's recorded context may change later).
class EDBEngineError : public std::runtime_error {
 public:
  explicit EDBEngineError(nex::Result code);

  nex::Result code() const noexcept { return code_; }

 private:
  nex::Result code_;
};

// The engine-result check: returns for 0, raises EDBEngineError for any
// other result.
void Check(nex::Result result);

}  // namespace vcl
