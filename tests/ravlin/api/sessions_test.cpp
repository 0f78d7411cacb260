/*
 * Checks the C interface of the ravlin library: which names its shared object exports, and how
 * RvInit and RvExit hand out and end session handles. The RavlinSessions fixture starts an engine
 * session before each test, because RvInit refuses to open a handle without one. The fixture also
 * ends every handle a test leaves in open_, so the bounded pool of handles is empty again for the
 * next test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>

#include "nex/errors.h"
#include "nex/session.h"
#include "ravlin/ravlin.h"

namespace {

// The program binds the library's functions by their C names.
TEST(RavlinLibrary, ExportsTheSevenFunctionsByName) {
  // RTLD_NOW resolves every symbol when the library loads, so an unresolved dependency fails here
  // rather than at a later call.
  void* lib = dlopen(RAVLIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"RvInit", "RvExit", "RvFillCURProps", "RvVerifyTable", "RvGetCRTblDescCount",
                           "RvFillCRTblDesc", "RvRebuildTable"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // A mangled C++ symbol from inside the library; finding it would mean the internals are exported
  // along with the C functions.
  EXPECT_EQ(dlsym(lib, "_ZN6ravlin11OpenSessionEPt"), nullptr) << "internals must stay hidden";
  dlclose(lib);
}

class RavlinSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NEX_CONFIG", "/nonexistent/nex.ini", 1);  // no file: no aliases, not an error
    // Every test in this fixture needs an engine session; RavlinWithoutEngine below checks the
    // refusal when there is none.
    ASSERT_EQ(nex::SessionStart(), nex::kOk);
  }
  void TearDown() override {
    // Handles still open when a test ends would otherwise fill the bounded pool that later tests
    // draw from.
    for (RvSession h : open_) RvExit(h);
    nex::SessionEnd();
  }
  std::vector<RvSession> open_;
};

TEST_F(RavlinSessions, HandlesAreDistinctNonzeroAndEndOnce) {
  std::set<RvSession> seen;
  for (int i = 0; i < 5; ++i) {
    RvSession h = 0;
    ASSERT_EQ(RvInit(&h), 0);
    EXPECT_NE(h, 0);
    // insert's second member is false for a handle already seen, so a repeated handle fails here.
    EXPECT_TRUE(seen.insert(h).second);
  }
  for (RvSession h : seen) EXPECT_EQ(RvExit(h), 0);
  // A second RvExit on each handle must be refused, and its message must name the handle's number.
  for (RvSession h : seen) {
    const RvResult r = RvExit(h);
    EXPECT_EQ(r, nex::kInvalidLibrarySession);
    EXPECT_NE(nex::ErrorMessage(r).find(std::to_string(h)), std::string::npos) << nex::ErrorMessage(r);
  }
}

TEST_F(RavlinSessions, UnknownHandlesAndBadArgumentsAreRefused) {
  // Zero is never handed out as a handle, so it must always be unknown.
  EXPECT_EQ(RvExit(0), nex::kInvalidLibrarySession);
  EXPECT_EQ(RvInit(nullptr), nex::kInvalidParameter);
  unsigned char props[427];
  // 4242 was never returned by RvInit, so the handle check rejects the call before the path or the
  // buffer is used.
  EXPECT_EQ(RvFillCURProps(4242, "/tmp/x.db", props), nex::kInvalidLibrarySession);
  EXPECT_FALSE(nex::ErrorText(nex::kInvalidLibrarySession).empty());
}

TEST_F(RavlinSessions, SessionCountIsBounded) {
  RvSession h = 0;
  RvResult r = 0;
  // The loop stops at the first nonzero result, or after 1000 handles, so the pool's limit must be
  // below 1000 for the next check to hold.
  for (int i = 0; i < 1000 && (r = RvInit(&h)) == 0; ++i) open_.push_back(h);
  EXPECT_EQ(r, nex::kTooManyLibrarySessions);
  EXPECT_EQ(RvExit(open_.back()), 0);
  open_.pop_back();
  ASSERT_EQ(RvInit(&h), 0);  // a freed place can be taken again
  open_.push_back(h);
}

TEST(RavlinWithoutEngine, NeedsAnEngineSession) {
  // This test has no fixture, so no engine session was started.
  ASSERT_FALSE(nex::SessionActive());
  RvSession h = 0;
  EXPECT_EQ(RvInit(&h), nex::kNoSession);
}

}  // namespace
