// Side tables: Tambril tables the library writes beside the table it works on
// ("VERIFY.DB", "Rebuild.DB", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB"). Each
// replaces the previous one of its name in one step (temporary file, sync,
// rename), so no half-written side table ever stands under its final name.
#pragma once

#include <initializer_list>
#include <string>

#include "nex/errors.h"
#include "tambril/records.h"
#include "tambril/structure.h"

namespace ravlin {

// The side table `name` in the directory of `tablePath`. `name` must be a
// plain file name (no directory part).
std::string SideTablePath(const std::string& tablePath, const std::string& name);

// kOk when none of `names` (side tables of one run) would land on the table
// itself or on one another; otherwise kInvalidParameter with context.
nex::Result CheckSideTableNames(const std::string& tablePath, std::initializer_list<const char*> names,
                                const char* function);

// True when the two paths name the same file (or the same path when neither
// exists).
bool SameFile(const std::string& a, const std::string& b);

// Writes a side table; throws tambril::Error on failure.
void WriteSideTable(const std::string& path, const tambril::TableStructure& structure,
                    const tambril::RecordSet& records);

// Builds the records of a side table whose fields are all alpha or long, from
// text cells; texts longer than their field are cut to fit.
class SideTableRows {
 public:
  explicit SideTableRows(const tambril::TableStructure& structure);
  void add(std::initializer_list<std::string> cells);
  const tambril::RecordSet& records() const { return records_; }
  std::size_t count() const { return records_.count(); }

 private:
  const tambril::TableStructure& structure_;
  tambril::RecordLayout layout_;
  tambril::RecordSet records_;
};

}  // namespace ravlin
