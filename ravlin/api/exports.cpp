// The seven exported functions. No exception leaves the library: each entry
// point turns failures into a result code.
#include <array>
#include <exception>
#include <new>
#include <string>

#include "nex/errors.h"
#include "nex/table.h"
#include "ravlin/descriptor/elements.h"
#include "ravlin/api/operations.h"
#include "ravlin/ravlin.h"
#include "ravlin/api/sessions.h"
#include "tambril/error.h"

namespace {

// Runs one entry point's body and maps anything it throws to a result code through nex::Fail,
// prefixing the function name to the message. TableError derives from std::runtime_error and is
// caught before the std::exception handler, which would otherwise take it and report kIoError
// instead of its own code.
template <class Body>
RvResult Entry(const char* function, Body&& body) noexcept {
  try {
    return body();
  } catch (const nex::TableError& e) {
    return nex::Fail(e.code(), std::string(function) + ": " + e.what());
  } catch (const tambril::Error& e) {
    return nex::Fail(nex::ResultOf(e.kind()), std::string(function) + ": " + e.what());
  } catch (const std::bad_alloc&) {
    // An allocation failure maps to kOutOfMemory. Any other standard exception, and anything not
    // derived from std::exception, maps to kIoError.
    return nex::Fail(nex::kOutOfMemory, std::string(function) + ": not enough memory");
  } catch (const std::exception& e) {
    return nex::Fail(nex::kIoError, std::string(function) + ": " + e.what());
  } catch (...) {
    return nex::Fail(nex::kIoError, std::string(function) + ": unexpected failure");
  }
}

}  // namespace

extern "C" {

RvResult RvInit(RvSession* session) {
  // A null session pointer is refused inside OpenSession with kInvalidParameter.
  return Entry("RvInit", [&] { return ravlin::OpenSession(session); });
}

RvResult RvExit(RvSession session) {
  // No CheckSession here: erasing a handle that is not open already fails with
  // kInvalidLibrarySession.
  return Entry("RvExit", [&] { return ravlin::CloseSession(session); });
}

RvResult RvFillCURProps(RvSession session, const char* tableName, void* curProps) {
  return Entry("RvFillCURProps", [&]() -> RvResult {
    // The handle is checked before the arguments, so a closed session is reported even when
    // arguments are also null.
    if (RvResult r = ravlin::CheckSession(session, "RvFillCURProps")) return r;
    if (!tableName || !curProps) return nex::Fail(nex::kInvalidParameter, "RvFillCURProps: a null argument");
    // No size is passed for curProps; FillCurProps copies cur_props::kSize bytes into it.
    return ravlin::FillCurProps(tableName, static_cast<std::uint8_t*>(curProps));
  });
}

RvResult RvVerifyTable(RvSession session, const char* tableName, const char* driverType, const char* errorTableName,
                       uint32_t reserved1, uint32_t reserved2, int32_t* errorLevel) {
  return Entry("RvVerifyTable", [&]() -> RvResult {
    if (RvResult r = ravlin::CheckSession(session, "RvVerifyTable")) return r;
    if (!tableName || !driverType || !errorTableName || !errorLevel)
      return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: a null argument");
    if (reserved1 != 0 || reserved2 != 0)
      return nex::Fail(nex::kInvalidParameter, "RvVerifyTable: the reserved arguments must be 0");
    return ravlin::VerifyTable(tableName, driverType, errorTableName, errorLevel);
  });
}

RvResult RvGetCRTblDescCount(RvSession session, const char* tableName, uint16_t* fields, uint16_t* indexes,
                             uint16_t* auxPasswords, uint16_t* validityChecks, uint16_t* references,
                             uint16_t* optionalFields, uint16_t* optionalData) {
  return Entry("RvGetCRTblDescCount", [&]() -> RvResult {
    if (RvResult r = ravlin::CheckSession(session, "RvGetCRTblDescCount")) return r;
    // The seven out-pointers are gathered in the order the remembered counts use. Index 6 is the
    // count that later bounds array 7 in RvFillCRTblDesc.
    std::uint16_t* counts[7] = {fields, indexes, auxPasswords, validityChecks, references, optionalFields, optionalData};
    if (!tableName) return nex::Fail(nex::kInvalidParameter, "RvGetCRTblDescCount: no table name");
    for (auto* c : counts)
      if (!c) return nex::Fail(nex::kInvalidParameter, "RvGetCRTblDescCount: a null count pointer");
    const RvResult r = ravlin::GetDescriptorCounts(tableName, counts);
    // Counts are remembered only on success, and read back from the caller's own outputs, so the
    // bound used later is exactly what the caller was told. A failed call leaves any earlier
    // remembered counts for this session and table in place.
    if (r == 0) {
      std::array<std::uint16_t, 7> reported{};
      for (std::size_t i = 0; i < reported.size(); ++i) reported[i] = *counts[i];
      ravlin::RememberCounts(session, tableName, reported);
    }
    return r;
  });
}

RvResult RvFillCRTblDesc(RvSession session, void* descriptor, const char* tableName, uint32_t reserved) {
  return Entry("RvFillCRTblDesc", [&]() -> RvResult {
    if (RvResult r = ravlin::CheckSession(session, "RvFillCRTblDesc")) return r;
    if (!descriptor || !tableName) return nex::Fail(nex::kInvalidParameter, "RvFillCRTblDesc: a null argument");
    if (reserved != 0) return nex::Fail(nex::kInvalidParameter, "RvFillCRTblDesc: the reserved argument must be 0");
    // Array 7 was sized from the count this session reported for the table;
    // no field of the descriptor holds its room.
    const auto reported = ravlin::ReportedCounts(session, tableName);
    // The lookup uses the table name exactly as given, so the same table reached through another
    // path has no remembered counts.
    if (!reported)
      return nex::Fail(nex::kInvalidParameter, std::string("RvFillCRTblDesc: ") + tableName +
                                                   ": array 7 has no known room: this session has not asked "
                                                   "RvGetCRTblDescCount for this table");
    auto* d = static_cast<std::uint8_t*>(descriptor);
    // The descriptor states neither its size nor its layout: one laid out for
    // another address width is told by what it puts where this layout keeps
    // zeros, counts and addresses, before any address is followed.
    try {
      // DescriptorError is caught here so a rejected layout becomes kInvalidParameter with its own
      // message rather than reaching Entry.
      ravlin::CheckFillLayout(d, (*reported)[6]);
    } catch (const ravlin::DescriptorError& e) {
      return nex::Fail(nex::kInvalidParameter, std::string("RvFillCRTblDesc: the descriptor: ") + e.what());
    }
    // Count 7 as reported is the room for array 7: a reported 3 tells FillDescriptor that the
    // array holds 3 elements.
    return ravlin::FillDescriptor(d, tableName, (*reported)[6]);
  });
}

RvResult RvRebuildTable(RvSession session, const char* tableName, const char* driverType, const char* backupName,
                        const char* keyViolationName, const char* problemName, void* descriptor) {
  return Entry("RvRebuildTable", [&]() -> RvResult {
    if (RvResult r = ravlin::CheckSession(session, "RvRebuildTable")) return r;
    // All six pointers must be non-null; unlike RvFillCRTblDesc, no remembered counts are
    // consulted here.
    if (!tableName || !driverType || !backupName || !keyViolationName || !problemName || !descriptor)
      return nex::Fail(nex::kInvalidParameter, "RvRebuildTable: a null argument");
    return ravlin::RebuildTable(tableName, driverType, backupName, keyViolationName, problemName,
                                static_cast<std::uint8_t*>(descriptor));
  });
}

}  // extern "C"
