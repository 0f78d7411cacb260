#include "nex/table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tambril/block.h"
#include "tambril/coding.h"
#include "tambril/error.h"
#include "tambril/file_io.h"
#include "tambril/reader.h"
#include "tambril/value.h"
#include "tambril/writer.h"

namespace nex {
namespace {

using tambril::ErrorKind;

Result CodeFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidArgument: return kInvalidParameter;
    case ErrorKind::kCorruption: return kTableCorrupt;
    case ErrorKind::kIo: return kIoError;
    case ErrorKind::kNotATable: return kNotATable;
    case ErrorKind::kUnsupported: return kNotATable;
    case ErrorKind::kDuplicateKey: return kDuplicateKey;
    case ErrorKind::kValidity: return kValidityCheckFailed;
    case ErrorKind::kNotFound: return kNotFound;
    case ErrorKind::kExists: return kFileExists;
    case ErrorKind::kLocked: return kTableLocked;
    case ErrorKind::kAccess: return kAccessDenied;
  }
  return kInvalidParameter;
}

// Runs a format-layer operation, turning its errors into TableError and
// recording the message as the engine's error context.
template <class Body>
auto Translate(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const tambril::Error& e) {
    Result code = CodeFor(e.kind());
    Fail(code, e.what());
    throw TableError(code, e.what());
  } catch (const std::bad_alloc&) {
    Fail(kOutOfMemory, "not enough memory");
    throw TableError(kOutOfMemory, "not enough memory");
  }
}

[[noreturn]] void Refuse(Result code, const std::string& message) {
  Fail(code, message);
  throw TableError(code, message);
}

std::string KeyText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                    const tambril::Index& index, const std::uint8_t* record) {
  std::string out;
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    if (i) out += ", ";
    const auto f = index.fields[i];
    out += s.fields[f].name + " = " +
           (tambril::FieldPresent(record, f) ? FieldText(s, layout, record, f) : std::string("(empty)"));
  }
  return out;
}

// Fills defaults and autoincrement values into the new records, then checks
// each against the format's value rules and the table's validity checks.
void PrepareNewRecords(const std::string& path, const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                       tambril::RecordSet& fresh, std::uint32_t& nextAutoInc, const RecordLabel& label) {
  std::vector<const tambril::ValidityCheck*> defaults;
  for (const auto& c : s.checks)
    if (c.defaultValue) defaults.push_back(&c);
  std::vector<std::uint16_t> autoIncs;
  for (std::uint16_t f = 0; f < s.fields.size(); ++f)
    if (s.fields[f].type == tambril::FieldType::kAutoInc) autoIncs.push_back(f);
  for (std::size_t i = 0; i < fresh.count(); ++i) {
    std::uint8_t* r = fresh.at(i);
    for (const auto* c : defaults)
      if (!tambril::FieldPresent(r, c->field)) {
        std::memcpy(r + layout.offsets[c->field], c->defaultValue->data(), c->defaultValue->size());
        tambril::SetFieldPresent(r, c->field, true);
      }
    for (auto f : autoIncs) {
      std::uint8_t* v = r + layout.offsets[f];
      if (!tambril::FieldPresent(r, f)) {
        if (nextAutoInc > 0x7FFFFFFFu)
          Refuse(kInvalidParameter, path + ": " + label(i) + ": field \"" + s.fields[f].name + "\": autoincrement values are used up");
        tambril::PutU32(v, nextAutoInc++);
        tambril::SetFieldPresent(r, f, true);
      } else {
        auto value = static_cast<std::int32_t>(tambril::GetU32(v));
        if (value >= 1 && static_cast<std::uint32_t>(value) >= nextAutoInc) nextAutoInc = static_cast<std::uint32_t>(value) + 1;
      }
    }
    if (auto why = tambril::CheckRecord(s.fields, layout, r))
      Refuse(kInvalidParameter, path + ": " + label(i) + ": " + *why);
    if (auto why = tambril::CheckValidity(s, layout, r))
      Refuse(kValidityCheckFailed, path + ": " + label(i) + ": " + *why);
  }
}

// Orders `all` by primary key and refuses a key or unique-index value that
// occurs twice. Records [0, existing) were already in the table.
void OrderAndCheckKeys(const std::string& path, const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                       tambril::RecordSet& all, std::size_t existing, const RecordLabel& label) {
  const std::size_t n = all.count();
  auto describe = [&](std::uint32_t i) {
    return i < existing ? std::string("a record already in the table") : label(i - existing);
  };
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint32_t> primaryOrder;
  for (const tambril::Index& index : tambril::AllIndexes(s)) {
    if (!index.unique) continue;
    const std::size_t kb = tambril::KeyBytes(s, index);
    std::vector<std::uint8_t> keys(n * kb);
    std::vector<bool> complete(n, true);
    for (std::size_t i = 0; i < n; ++i) {
      tambril::EncodeIndexKey(s, layout, index, all.at(i), keys.data() + i * kb);
      for (auto f : index.fields) complete[i] = complete[i] && tambril::FieldPresent(all.at(i), f);
    }
    std::iota(order.begin(), order.end(), 0u);
    const std::uint8_t* k = keys.data();
    auto less = [&](std::uint32_t a, std::uint32_t b) {
      int c = std::memcmp(k + a * kb, k + b * kb, kb);
      return c < 0 || (c == 0 && a < b);
    };
    const bool sorted = std::is_sorted(order.begin(), order.end(), less);
    if (!sorted) std::sort(order.begin(), order.end(), less);
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t a = order[i - 1], b = order[i];
      // A key with an empty field is not a value and cannot collide.
      if (!complete[b] || std::memcmp(k + a * kb, k + b * kb, kb) != 0) continue;
      const std::string what = index.primary ? "primary key" : "unique index \"" + index.name + "\" value";
      Refuse(kDuplicateKey, path + ": " + describe(b) + ": duplicate " + what + " (" +
                                KeyText(s, layout, index, all.at(b)) + "), already held by " + describe(a));
    }
    if (index.primary && !sorted) primaryOrder = order;
  }
  if (!primaryOrder.empty()) all.permute(primaryOrder);
}

}  // namespace

std::string FieldText(const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                      const std::uint8_t* record, std::size_t field) {
  std::string out;
  if (tambril::FieldPresent(record, field)) tambril::FormatValue(s.fields[field], record + layout.offsets[field], out);
  return out;
}

void CreateTable(const std::string& path, const tambril::TableStructure& structure) {
  Translate([&] {
    tambril::WriteOptions options;
    options.replaceExisting = false;
    const tambril::RecordLayout layout = tambril::LayoutOf(structure.fields);
    tambril::WriteTable(path, structure, tambril::RecordSet(layout.recordSize), options);
  });
}

std::uint64_t AppendRecords(const std::string& given, tambril::RecordSet records, const RecordLabel& label) {
  RecordLabel name = label ? label : RecordLabel([](std::size_t i) { return "record " + std::to_string(i + 1); });
  return Translate([&]() -> std::uint64_t {
    // A symlinked table is written at its target; a read-only or hard-linked
    // one is not replaced.
    const std::string path = tambril::PrepareReplacement(given);
    // Held from the first read to the rename: a second writer waits, then
    // appends to this one's result.
    const tambril::TableLock lock(path, tambril::LockMode::kExclusive);
    if (lock.held()) tambril::RemoveTemporaries(path);  // of a writer that was killed
    tambril::TableReader reader(path);
    if (!reader.headerProblems().empty())
      Refuse(kTableCorrupt, path + ": " + reader.headerProblems().front() + "; verify and rebuild the table first");
    const tambril::TableStructure& s = reader.structure();
    const tambril::RecordLayout& layout = reader.layout();
    if (records.recordSize() != layout.recordSize)
      Refuse(kInvalidParameter, path + ": records are not of the table's record size");
    std::uint32_t nextAutoInc = reader.header().nextAutoInc;
    PrepareNewRecords(path, s, layout, records, nextAutoInc, name);
    tambril::RecordSet all(layout.recordSize);
    const std::size_t existing = reader.header().recordCount;
    if (existing == 0) {
      all = std::move(records);
    } else {
      all = reader.readAll();
      all.append(records);
    }
    const std::uint64_t appended = all.count() - existing;
    OrderAndCheckKeys(path, s, layout, all, existing, name);
    tambril::WriteOptions options;
    options.tableId = reader.header().tableId;
    options.nextAutoInc = nextAutoInc;
    tambril::WriteTable(path, s, all, options);
    return appended;
  });
}

Table::Table(const std::string& path) : path_(path) {
  Translate([&] {
    lock_ = std::make_unique<tambril::TableLock>(path, tambril::LockMode::kShared);
    reader_ = std::make_unique<tambril::TableReader>(path);
  });
}
Table::~Table() = default;
Table::Table(Table&&) noexcept = default;

const tambril::TableStructure& Table::structure() const { return reader_->structure(); }
const tambril::RecordLayout& Table::layout() const { return reader_->layout(); }
tambril::TableFigures Table::figures() const { return tambril::FiguresOf(reader_->structure()); }
std::uint64_t Table::recordCount() const { return reader_->header().recordCount; }
std::uint32_t Table::nextAutoInc() const { return reader_->header().nextAutoInc; }
const std::vector<std::string>& Table::headerProblems() const { return reader_->headerProblems(); }

void Table::scan(const std::function<bool(const std::uint8_t*)>& visit) const {
  Translate([&] { reader_->scan(visit); });
}

std::optional<std::vector<std::uint8_t>> Table::lookupKey(const std::uint8_t* key) const {
  if (structure().keyFields == 0) Refuse(kInvalidParameter, path_ + ": the table has no primary key");
  return Translate([&] { return reader_->lookup(0, key); });
}

std::optional<std::vector<std::uint8_t>> Table::lookup(const std::vector<std::string>& keyValues) const {
  const tambril::TableStructure& s = structure();
  if (s.keyFields == 0) Refuse(kInvalidParameter, path_ + ": the table has no primary key");
  if (keyValues.size() != s.keyFields)
    Refuse(kInvalidParameter, path_ + ": the primary key has " + std::to_string(s.keyFields) + " fields, " +
                                  std::to_string(keyValues.size()) + " values given");
  std::vector<std::uint8_t> record(layout().recordSize, 0);
  for (std::uint16_t f = 0; f < s.keyFields; ++f) {
    if (keyValues[f].empty()) return std::nullopt;
    if (auto why = tambril::ParseValue(s.fields[f], keyValues[f], record.data() + layout().offsets[f]))
      Refuse(kInvalidParameter, path_ + ": field \"" + s.fields[f].name + "\": " + *why);
    tambril::SetFieldPresent(record.data(), f, true);
  }
  const tambril::Index primary = tambril::AllIndexes(s).front();
  std::vector<std::uint8_t> key(tambril::KeyBytes(s, primary));
  tambril::EncodeIndexKey(s, layout(), primary, record.data(), key.data());
  return lookupKey(key.data());
}

}  // namespace nex
