// A library session with a small sound table and the library's calls as the
// desktop program makes them. Shared by the hostile-input and I/O-fault tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/structure_spec.h"
#include "nex/table.h"
#include "ravlin/cur_props.h"
#include "ravlin/descriptor.h"
#include "ravlin/ravlin.h"
#include "tambril/value.h"
#include "tests/support/library_session.h"

namespace mendwell::testing {

// Every file and directory under `dir` with its bytes: "nothing changed" is
// this snapshot taken before and after.
inline std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() ? ReadFile(e.path()) : Bytes{'/'};
  }
  return out;
}

class LibraryFixture : public LibrarySession {
 protected:
  LibraryFixture() : LibrarySession("mw-library-") {}

  // A small sound table: key, unique and non-unique indexes, a validity check.
  static void MakeTable(const fs::path& p, int rows = 12) {
    tambril::cli::StructureSpec spec;
    spec.fields = {"Id:long:key", "Name:alpha(20):required", "City:alpha(12)", "Code:alpha(8)"};
    spec.indexes = {"ByCity=City", "ByCode=Code:unique"};
    spec.blockSize = 1024;
    const tambril::TableStructure s = tambril::cli::ParseStructure(spec);
    nex::CreateTable(p.string(), s);
    const tambril::RecordLayout layout = tambril::LayoutOf(s.fields);
    tambril::RecordSet records(layout.recordSize);
    for (int i = 0; i < rows; ++i) {
      const std::string cells[] = {std::to_string(i + 1), "N" + std::to_string(i), i % 2 ? "Oslo" : "Lima",
                                   "C" + std::to_string(100 + i)};
      std::uint8_t* r = records.appendZeroed();
      for (std::size_t f = 0; f < s.fields.size(); ++f) {
        ASSERT_FALSE(tambril::ParseValue(s.fields[f], cells[f], r + layout.offsets[f]));
        tambril::SetFieldPresent(r, f, true);
      }
    }
    nex::AppendRecords(p.string(), std::move(records));
  }

  // An empty directory `name` under the scratch directory, emptied if it was
  // there from an earlier case.
  fs::path FreshDir(const fs::path& name) const {
    const fs::path d = dir_ / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }

  RvResult Verify(const fs::path& table, std::int32_t* level) {
    return RvVerifyTable(session_, table.c_str(), "TAMBRIL", "VERIFY.DB", 0, 0, level);
  }
  RvResult Props(const fs::path& table) {
    std::array<std::uint8_t, ravlin::cur_props::kSize> props{};
    return RvFillCURProps(session_, table.c_str(), props.data());
  }
  RvResult Counts(const fs::path& table) {
    std::array<std::uint16_t, ravlin::kArrayCount> c{};
    return RvGetCRTblDescCount(session_, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]);
  }

  // A descriptor filled from `from`, as the desktop program makes one.
  struct FilledDescriptor {
    Bytes d = Bytes(ravlin::Descriptor::kSize, 0);
    std::array<Bytes, ravlin::kArrayCount> arrays;
  };
  RvResult Describe(const fs::path& from, FilledDescriptor& out) {
    std::array<std::uint16_t, ravlin::kArrayCount> c{};
    if (RvResult r = RvGetCRTblDescCount(session_, from.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]))
      return r;
    const std::string name = from.string();
    std::memcpy(out.d.data(), name.c_str(), std::min<std::size_t>(name.size(), 260));
    std::memcpy(out.d.data() + ravlin::Descriptor::kDriverType, "TAMBRIL", 7);
    std::memcpy(out.d.data() + ravlin::Descriptor::kErrorTable, "Rebuild.DB", 10);
    for (std::size_t n = 0; n < ravlin::kArrayCount; ++n) {
      out.arrays[n].assign(c[n] * ravlin::kElementBytes[n], 0);
      if (n < 6) ravlin::SetDescriptorCount(out.d.data(), n + 1, c[n]);
      ravlin::SetDescriptorAddress(out.d.data(), n + 1, c[n] ? out.arrays[n].data() : nullptr);
    }
    return RvFillCRTblDesc(session_, out.d.data(), from.c_str(), 0);
  }
  RvResult Rebuild(const fs::path& table, FilledDescriptor& d) {
    return RvRebuildTable(session_, table.c_str(), "TAMBRIL", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", d.d.data());
  }
};

}  // namespace mendwell::testing
