// The seven exported functions. No exception leaves the library: each entry
// point turns failures into a result code.
#include <exception>
#include <string>

#include "nex/errors.h"
#include "ravlin/ravlin.h"
#include "ravlin/sessions.h"

namespace {

// Runs an entry point's body and turns any exception into a result code: std::bad_alloc becomes
// kOutOfMemory, any other std::exception becomes kIoError carrying its text, and anything else
// becomes a bare kIoError with no message. Because the last catch takes everything, nothing leaves
// this noexcept function.
template <class Body>
RvResult Entry(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return nex::Fail(nex::kOutOfMemory, std::string(function) + ": not enough memory");
  } catch (const std::exception& e) {
    return nex::Fail(nex::kIoError, std::string(function) + ": " + e.what());
  } catch (...) {
    return nex::kIoError;
  }
}

// Functions whose work is not part of this build yet refuse plainly.
RvResult NotAvailable(RvSession session, const char* function) {
  // The session is checked first, so an unknown handle gets CheckSession's own result rather than
  // kNotFound.
  if (RvResult r = ravlin::CheckSession(session, function)) return r;
  return nex::Fail(nex::kNotFound, std::string(function) + " is not available in this build of the library");
}

}  // namespace

extern "C" {

RvResult RvInit(RvSession* session) {
  return Entry("RvInit", [&] { return ravlin::OpenSession(session); });
}

RvResult RvExit(RvSession session) {
  return Entry("RvExit", [&] { return ravlin::CloseSession(session); });
}

// The table-level arguments are unnamed and never read. The call only checks the session and then
// refuses with kNotFound.
RvResult RvFillCURProps(RvSession session, const char*, void*) {
  return Entry("RvFillCURProps", [&] { return NotAvailable(session, "RvFillCURProps"); });
}

RvResult RvVerifyTable(RvSession session, const char*, const char*, const char*, uint32_t, uint32_t, int32_t*) {
  return Entry("RvVerifyTable", [&] { return NotAvailable(session, "RvVerifyTable"); });
}

RvResult RvGetCRTblDescCount(RvSession session, const char*, uint16_t*, uint16_t*, uint16_t*, uint16_t*, uint16_t*,
                             uint16_t*, uint16_t*) {
  return Entry("RvGetCRTblDescCount", [&] { return NotAvailable(session, "RvGetCRTblDescCount"); });
}

RvResult RvFillCRTblDesc(RvSession session, void*, const char*, uint32_t) {
  return Entry("RvFillCRTblDesc", [&] { return NotAvailable(session, "RvFillCRTblDesc"); });
}

RvResult RvRebuildTable(RvSession session, const char*, const char*, const char*, const char*, const char*, void*) {
  return Entry("RvRebuildTable", [&] { return NotAvailable(session, "RvRebuildTable"); });
}

}  // extern "C"
