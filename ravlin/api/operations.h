// The library's operations behind its seven C entry points. Each returns an
// engine result code (0 success) and records context with nex::Fail; none
// throws across the C boundary (exports.cpp catches what they raise).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nex/errors.h"

namespace ravlin {

nex::Result FillCurProps(const char* tableName, std::uint8_t* curProps);

nex::Result VerifyTable(const char* tableName, const char* driverType, const char* errorTableName,
                        std::int32_t* errorLevel);

nex::Result GetDescriptorCounts(const char* tableName, std::uint16_t* counts[7]);
// `room7`: the elements array 7 has room for (its size is in no field of the
// descriptor): what the caller was told by the counts.
nex::Result FillDescriptor(std::uint8_t* descriptor, const char* tableName, std::size_t room7);
nex::Result RebuildTable(const char* tableName, const char* driverType, const char* backupName,
                         const char* keyViolationName, const char* problemName, std::uint8_t* descriptor);

}  // namespace ravlin
