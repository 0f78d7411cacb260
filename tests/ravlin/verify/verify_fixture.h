// Tables made by the engine in a scratch directory, verified through the
// library's C entry point, with the error table read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/ravlin.h"
#include "tambril/value.h"
#include "tests/support/library_session.h"

namespace mendwell::testing {


class VerifyFixture : public LibrarySession {
 protected:
  // A memory file system where there is one: every verification syncs its
  // error table, and the byte-by-byte tests verify thousands of times.
  VerifyFixture()
      : LibrarySession("mendwell-verify-", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path()) {}

  // customers-like table: key, unique and non-unique secondary indexes,
  // validity checks, an autoincrement field.
  std::string MakeTable(const std::string& name, int rows, std::uint32_t blockSize = 1024) {
    tambril::cli::StructureSpec spec;
    spec.fields = {"Id:long:key", "Seq:autoinc", "Name:alpha(20):required", "City:alpha(12)", "Active:logical",
                   "Since:date:min=2000-01-01", "Code:alpha(8)"};
    spec.indexes = {"ByCity=City", "ByCode=Code:unique"};
    spec.blockSize = blockSize;
    const tambril::TableStructure s = tambril::cli::ParseStructure(spec);
    const std::string p = path(name);
    nex::CreateTable(p, s);
    const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
    tambril::RecordSet records(layout.recordSize);
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Graz"};
    for (int i = 0; i < rows; ++i) {
      const std::string cells[] = {std::to_string(i * 3 + 1), "", "Name " + std::to_string(i), cities[i % 5],
                                   i % 2 ? "true" : "false", "2001-02-" + std::to_string(10 + i % 18),
                                   "C" + std::to_string(100000 + i)};
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        if (cells[f].empty()) continue;
        EXPECT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]));
        tambril::SetFieldPresent(r, f, true);
      }
    }
    nex::AppendRecords(p, std::move(records));
    return p;
  }


};

}  // namespace mendwell::testing
