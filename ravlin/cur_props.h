// The 427-byte table-properties record that RvFillCURProps writes. Numbers
// are little-endian and unsigned; texts are zero-terminated and zero-padded.
// Every byte not listed is zero.
//
//   offset size  meaning
//   0      261   table name as given (cut to 260 bytes)
//   261    32    driver type "TAMBRIL"
//   295    2     fields
//   297    2     primary key fields (0: the table has no key)
//   299    2     record size in bytes, presence bitmap included
//   303    2     indexes, the primary index counted
//   305    2     validity checks
//   307    2     referential-integrity references
//   309    8     records
//   317    4     data blocks
//   321    4     blocks in the file
//   325    4     next autoincrement value
//   335    2     restructure version
//   345    2     auxiliary passwords
//   347    2     code page
//   349    2     header copy the figures were read from (0 or 1)
//   351    2     table level
//   387    2     block size in bytes
#pragma once

#include <cstddef>

namespace ravlin::cur_props {

inline constexpr std::size_t kSize = 427;
inline constexpr std::size_t kTableName = 0;
inline constexpr std::size_t kTableNameBytes = 261;
inline constexpr std::size_t kDriverType = 261;
inline constexpr std::size_t kDriverTypeBytes = 32;
inline constexpr std::size_t kFields = 295;
inline constexpr std::size_t kKeyFields = 297;
inline constexpr std::size_t kRecordSize = 299;
inline constexpr std::size_t kIndexes = 303;
inline constexpr std::size_t kValidities = 305;
inline constexpr std::size_t kReferences = 307;
inline constexpr std::size_t kRecords = 309;
inline constexpr std::size_t kDataBlocks = 317;
inline constexpr std::size_t kBlocks = 321;
inline constexpr std::size_t kNextAutoInc = 325;
inline constexpr std::size_t kRestructureVersion = 335;
inline constexpr std::size_t kAuxPasswords = 345;
inline constexpr std::size_t kCodePage = 347;
inline constexpr std::size_t kHeaderCopy = 349;
inline constexpr std::size_t kTableLevel = 351;
inline constexpr std::size_t kBlockSize = 387;

}  // namespace ravlin::cur_props
