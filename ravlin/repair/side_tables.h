// Side tables: Tambril tables the library writes about the table it works on,
// in the table's repair folder (repair_api.h): the findings of a verify, and
// a rebuild's tables. Each replaces the previous one of its name in one step
// (temporary file, sync, rename), so no half-written side table ever stands
// under its final name.
#pragma once

#include <initializer_list>
#include <string>

#include "tambril/file_io.h"

#include "nex/errors.h"
#include "tambril/records.h"
#include "tambril/structure.h"

namespace ravlin {

// True when the two paths name the same file (or the same path when neither
// exists).
bool SameFile(const std::string& a, const std::string& b);

// Writes a side table; throws tambril::Error on failure.
// With `directory`, the table is made relative to that open folder; it
// takes the mode and owner of `like` where one is given.
void WriteSideTable(const std::string& path, const tambril::TableStructure& structure,
                    const tambril::RecordSet& records, tambril::Directory* directory = nullptr,
                    const std::string& like = {});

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
