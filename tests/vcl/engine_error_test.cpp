/*
 * Checks that Check returns quietly for nex::kOk and, for each failing code, throws an
 * EDBEngineError that carries that code. Its message is the engine's own text for the code and is
 * never empty. It also includes any context that nex::Fail recorded first. TearDown clears that
 * context so a path recorded in one case cannot show up in another.
 */
#include "vcl/engine_error.h"

#include <gtest/gtest.h>

#include <string>

#include "nex/errors.h"

namespace vcl {
namespace {

TEST(Check, ReturnsForSuccess) { EXPECT_NO_THROW(Check(nex::kOk)); }

class CheckFailure : public ::testing::TestWithParam<nex::Result> {
 protected:
  void TearDown() override { nex::ClearErrorContext(); }
};

// Low and high codes, including one the engine has no text for.
INSTANTIATE_TEST_SUITE_P(Codes, CheckFailure,
                         ::testing::Values(nex::kNoSession, nex::kUnknownDatabase,
                                           nex::kWrongDatabaseType, nex::Result{0x0100},
                                           nex::Result{0xFFFF}));

TEST_P(CheckFailure, RaisesEngineErrorWithCodeAndEngineMessage) {
  const nex::Result code = GetParam();
  try {
    Check(code);
    FAIL() << "no exception for " << code;
  } catch (const EDBEngineError& error) {
    EXPECT_EQ(error.code(), code);
    // No context is recorded in this test, so this pins the plain engine text, including for
    // 0x0100 and 0xFFFF.
    EXPECT_EQ(std::string(error.what()), nex::ErrorMessage(code));
    EXPECT_FALSE(std::string(error.what()).empty());
  }
}

TEST_P(CheckFailure, MessageIncludesRecordedContext) {
  const nex::Result code = GetParam();
  nex::Fail(code, "/data/orders.db");
  try {
    Check(code);
    FAIL() << "no exception for " << code;
  } catch (const std::runtime_error& error) {  // catchable as a standard error
    EXPECT_NE(std::string(error.what()).find("/data/orders.db"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace vcl
