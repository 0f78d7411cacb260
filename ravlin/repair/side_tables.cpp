/*
 * Writes side tables and builds their rows from text cells. SameFile compares device and inode
 * numbers, while SideTableRows lays each record out by the structure's fields.
 */
#include "ravlin/repair/side_tables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tambril/error.h"
#include "tambril/value.h"
#include "tambril/writer.h"

namespace ravlin {

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Only when both paths can be stat'ed are their identities compared; otherwise "a" and "./a" for
  // missing files count as different.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return a == b;
}

void WriteSideTable(const std::string& path, const tambril::TableStructure& structure,
                    const tambril::RecordSet& records, tambril::Directory* directory, const std::string& like) {
  tambril::WriteOptions options;
  options.replaceExisting = true;
  options.directory = directory;
  options.like = like;
  tambril::WriteTable(path, structure, records, options);
}

// Only a reference to `structure` is kept, so it must outlive this builder.
SideTableRows::SideTableRows(const tambril::TableStructure& structure)
    : structure_(structure), layout_(tambril::LayoutOf(structure.fields)), records_(layout_.recordSize) {}

void SideTableRows::add(std::initializer_list<std::string> cells) {
  std::uint8_t* r = records_.appendZeroed();
  std::size_t f = 0;
  for (const std::string& cell : cells) {
    // Cells beyond the structure's field count are dropped.
    if (f >= structure_.fields.size()) break;
    const tambril::Field& field = structure_.fields[f];
    std::string text = cell;
    if (field.type == tambril::FieldType::kAlpha) {
      // For example, "ab\0c" in a 2-byte alpha field becomes "abc", then "ab".
      text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
      if (text.size() > field.size) text.resize(field.size);
    }
    // An empty cell leaves its field zeroed and not marked present.
    if (!text.empty() && !tambril::ParseValue(field, text, r + layout_.offsets[f]))
      tambril::SetFieldPresent(r, f, true);
    ++f;
  }
}

}  // namespace ravlin
