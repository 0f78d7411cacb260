// The command-line spelling of a table structure, as `tambril create` takes it:
//   FIELD  NAME:TYPE[:key][:required][:min=V][:max=V][:default=V]
//   INDEX  NAME=FIELD[,FIELD...][:unique]
//   REF    NAME=FIELD[,FIELD...]:MASTER.db[:MFIELD[,MFIELD...]]
// Values of min, max and default are written as in CSV (time values may hold
// colons). Key fields must be the leading fields.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tambril/structure.h"

namespace tambril::cli {

class SpecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StructureSpec {
  std::vector<std::string> fields;
  std::vector<std::string> indexes;
  std::vector<std::string> references;
  std::uint32_t blockSize = kDefaultBlockSize;
  std::uint16_t codePage = kDefaultCodePage;
};

// Throws SpecError naming the argument at fault. Auxiliary passwords are added
// by the caller, which reads them from the terminal.
TableStructure ParseStructure(const StructureSpec& spec);

// "read,insert,update,delete,restructure" or "all"; throws SpecError.
std::uint16_t ParseRights(const std::string& text);
std::string RightsText(std::uint16_t rights);

}  // namespace tambril::cli
