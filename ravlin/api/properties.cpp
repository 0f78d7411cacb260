// RvFillCURProps: the table's figures, read from its header alone (from the
// second copy when the first is damaged), so a table whose data is damaged
// can still be described.
#include <cstring>
#include <string>

#include "ravlin/cur_props.h"
#include "ravlin/api/operations.h"
#include "ravlin/api/table_access.h"
#include "ravlin/table_names.h"
#include "tambril/coding.h"
#include "tambril/header.h"

namespace ravlin {

// The record is built in a zeroed local buffer and copied out only at the end, so a failed
// OpenHeader leaves the caller's buffer untouched and every field not set below stays zero.
nex::Result FillCurProps(const char* tableName, std::uint8_t* out) {
  std::optional<OpenedHeader> opened;
  // OpenHeader lets its lock go before returning, so the figures are the header as read then, not
  // held steady afterwards.
  if (nex::Result r = OpenHeader(tableName, "RvFillCURProps", opened)) return r;
  const tambril::TableHeader& h = opened->found.header;
  const tambril::TableFigures f = tambril::FiguresOf(h.structure);
  namespace cp = cur_props;
  std::uint8_t record[cp::kSize] = {};
  tambril::PutText(record + cp::kTableName, cp::kTableNameBytes, tableName);
  tambril::PutText(record + cp::kDriverType, cp::kDriverTypeBytes, names::kDriverType);
  tambril::PutU16(record + cp::kFields, f.fields);
  tambril::PutU16(record + cp::kKeyFields, h.structure.keyFields);
  tambril::PutU16(record + cp::kRecordSize, f.recordSize);
  tambril::PutU16(record + cp::kIndexes, f.indexes);
  tambril::PutU16(record + cp::kValidities, f.validities);
  tambril::PutU16(record + cp::kReferences, f.references);
  tambril::PutU64(record + cp::kRecords, h.recordCount);
  tambril::PutU32(record + cp::kDataBlocks, h.dataBlocks);
  tambril::PutU32(record + cp::kBlocks, h.blockCount);
  tambril::PutU32(record + cp::kNextAutoInc, h.nextAutoInc);
  tambril::PutU16(record + cp::kRestructureVersion, f.restructureVersion);
  tambril::PutU16(record + cp::kAuxPasswords, f.auxPasswords);
  tambril::PutU16(record + cp::kCodePage, f.codePage);
  // The number of the header copy the figures came from, so a caller can tell when the first copy
  // was passed over as damaged.
  tambril::PutU16(record + cp::kHeaderCopy, static_cast<std::uint16_t>(opened->found.copy));
  tambril::PutU16(record + cp::kTableLevel, h.tableLevel);
  tambril::PutU16(record + cp::kBlockSize, f.blockSize);
  std::memcpy(out, record, cp::kSize);
  return nex::kOk;
}

}  // namespace ravlin
