#include "tambril/writer.h"

#include "tambril/error.h"
#include "tambril/file_io.h"

#include <optional>

namespace tambril {

void WriteTable(const std::string& path, const TableStructure& s, const RecordSet& records,
                const WriteOptions& options) {
  if (records.recordSize() != LayoutOf(s.fields).recordSize)
    throw Error(ErrorKind::kInvalidArgument, path + ": records are not of the table's record size");
  // A structure or figures the format cannot hold are refused before any
  // file is made.
  const std::uint64_t tableId = options.tableId ? options.tableId : NewTableId();
  PlanTable(path, s, records.count(), tableId, options.nextAutoInc);
  const Replace replace = options.replaceExisting ? Replace::kExisting : Replace::kNever;
  std::optional<NewFile> made;
  if (options.directory) made.emplace(path, *options.directory, options.like, replace);
  else made.emplace(path, replace, options.like);
  NewFile& file = *made;
  TableStreamWriter writer(file, s, records.count(), tableId, options.nextAutoInc, kDefaultSortBudget,
                           DirectoryOf(path));
  for (std::size_t i = 0; i < records.count(); ++i) writer.add(records.at(i));
  writer.finish();
  try {
    file.commit();
  } catch (const Error& e) {
    // Only the folder's sync after the rename failed. A new table (nothing
    // stood there) is taken back, unless something replaced it meanwhile,
    // so the failed call leaves nothing; a replacement cannot be, and the
    // error says the new table is in place.
    if (file.committed() && !options.replaceExisting && file.withdraw())
      throw Error(ErrorKind::kIo, path + ": the new table could not be made safe on disk, so it was removed again (" +
                                      e.what() + ")");
    throw;
  }
}

}  // namespace tambril
