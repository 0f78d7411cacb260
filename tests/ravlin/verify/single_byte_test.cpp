// Any single-byte change anywhere in a table file is found.
#include <random>

#include "tambril/block.h"
#include "tests/ravlin/verify/verify_fixture.h"

namespace mendwell::testing {
namespace {

TEST_F(VerifyFixture, EverySingleByteChangeOfASmallTableIsFound) {
  const std::string t = MakeTable("small.db", 40);
  const Bytes good = ReadFile(t);
  std::size_t missed = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    WriteFile(t, bad);
    const VerifyOutcome v = Verify(t);
    ASSERT_EQ(v.result, 0) << "byte " << at;
    if (v.level == 0 && ++missed <= 5) ADD_FAILURE() << "a change of byte " << at << " went unnoticed";
  }
  EXPECT_EQ(missed, 0u);
}

// The same with the changed block re-sealed, as a writer that computed the
// block checksum over wrong bytes would leave it: each record's own check
// and the structural rules still find every change. Only the block checksum
// itself is skipped (re-sealing rewrites it).
TEST_F(VerifyFixture, EverySingleByteChangeBehindAResealedChecksumIsFound) {
  const std::string t = MakeTable("small.db", 40);
  const Bytes good = ReadFile(t);
  const std::size_t bs = 1024;
  std::size_t missed = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    if (at % bs >= bs - tambril::kChecksumSize) continue;
    Bytes bad = good;
    bad[at] ^= 0x01;
    tambril::SealBlock(bad.data() + at / bs * bs, bs);
    WriteFile(t, bad);
    const VerifyOutcome v = Verify(t);
    ASSERT_EQ(v.result, 0) << "byte " << at;
    if (v.level == 0 && ++missed <= 5) ADD_FAILURE() << "a change of byte " << at << " behind a re-sealed checksum went unnoticed";
  }
  EXPECT_EQ(missed, 0u);
}

TEST_F(VerifyFixture, SampledByteChangesOfALargerTableAreFound) {
  const std::string t = MakeTable("large.db", 4000, 2048);
  const Bytes good = ReadFile(t);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, good.size() - 1)(rng);
    Bytes bad = good;
    bad[at] = static_cast<std::uint8_t>(bad[at] + 1 + rng() % 255);
    WriteFile(t, bad);
    EXPECT_GE(Verify(t).level, 1) << "byte " << at;
  }
}

}  // namespace
}  // namespace mendwell::testing
