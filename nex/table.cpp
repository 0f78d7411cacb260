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
#include "tambril/table_writer.h"
#include "tambril/value.h"
#include "tambril/writer.h"

namespace nex {
namespace {

using tambril::ErrorKind;

// Runs a format-layer operation, turning its errors into TableError and
// recording the message as the engine's error context.
template <class Body>
auto Translate(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const tambril::Error& e) {
    Result code = ResultOf(e.kind());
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

// The keys of a batch in one index, and the batch's order by key (ties in
// batch order).
struct BatchKeys {
  std::size_t keyBytes = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<bool> complete;       // no key field empty: the key can collide
  std::vector<std::uint32_t> order;
  const std::uint8_t* at(std::size_t i) const { return bytes.data() + i * keyBytes; }
};

BatchKeys KeysOf(const tambril::TableStructure& s, const tambril::RecordLayout& layout, const tambril::Index& index,
                 const tambril::RecordSet& fresh) {
  const std::size_t n = fresh.count();
  BatchKeys k;
  k.keyBytes = tambril::KeyBytes(s, index);
  k.bytes.resize(n * k.keyBytes);
  k.complete.assign(n, true);
  k.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    tambril::EncodeIndexKey(s, layout, index, fresh.at(i), k.bytes.data() + i * k.keyBytes);
    for (auto f : index.fields) k.complete[i] = k.complete[i] && tambril::FieldPresent(fresh.at(i), f);
  }
  std::iota(k.order.begin(), k.order.end(), 0u);
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    const int c = std::memcmp(k.at(a), k.at(b), k.keyBytes);
    return c < 0 || (c == 0 && a < b);
  };
  if (!std::is_sorted(k.order.begin(), k.order.end(), less)) std::sort(k.order.begin(), k.order.end(), less);
  return k;
}

[[noreturn]] void RefuseDuplicate(const std::string& path, const tambril::TableStructure& s,
                                  const tambril::RecordLayout& layout, const tambril::Index& index,
                                  const std::uint8_t* record, const std::string& who, const std::string& holder) {
  const std::string what = index.primary ? "primary key" : "unique index \"" + index.name + "\" value";
  Refuse(kDuplicateKey, path + ": " + who + ": duplicate " + what + " (" + KeyText(s, layout, index, record) +
                            "), already held by " + holder);
}

constexpr const char* kHeldByTable = "a record already in the table";

// Refuses the first key of the batch, in key order, that an earlier record of
// the batch holds or, when `inTable` says so, a record of the table. A key
// with an empty field is not a value and never collides.
void RefuseRepeatedKeys(const std::string& path, const tambril::TableStructure& s, const tambril::RecordLayout& layout,
                        const tambril::Index& index, const tambril::RecordSet& fresh, const BatchKeys& keys,
                        const RecordLabel& label, const std::function<bool(const std::uint8_t* key)>& inTable) {
  for (std::size_t i = 0; i < keys.order.size(); ++i) {
    const std::uint32_t b = keys.order[i];
    if (!keys.complete[b]) continue;
    if (i > 0 && std::memcmp(keys.at(keys.order[i - 1]), keys.at(b), keys.keyBytes) == 0)
      RefuseDuplicate(path, s, layout, index, fresh.at(b), label(b), label(keys.order[i - 1]));
    if (inTable && inTable(keys.at(b))) RefuseDuplicate(path, s, layout, index, fresh.at(b), label(b), kHeldByTable);
  }
}

[[noreturn]] void RefuseDamaged(const std::string& path, const std::string& what) {
  Refuse(kTableCorrupt, path + ": " + what + "; verify and rebuild the table first");
}

// Streams the table's records and the new ones into `writer`: for a table
// with a primary key both in key order (the table's data chain already is;
// `primary` orders the batch), refusing a new key a record of the table
// holds; for one without, the table's records, then the batch in its order.
void MergeInto(tambril::TableStreamWriter& writer, const std::string& path, const tambril::TableReader& reader,
               const tambril::RecordSet& fresh, const BatchKeys& primary, const RecordLabel& label) {
  const tambril::TableStructure& s = reader.structure();
  const tambril::RecordLayout& layout = reader.layout();
  const std::size_t kb = primary.keyBytes;
  const tambril::Index primaryIndex = kb ? tambril::AllIndexes(s).front() : tambril::Index{};
  const std::uint64_t existing = reader.header().recordCount;
  std::vector<std::uint8_t> key(kb), previous(kb);
  std::uint64_t seen = 0;
  std::size_t next = 0;  // position in primary.order of the next new record
  reader.scan([&](const std::uint8_t* r) {
    if (++seen > existing) RefuseDamaged(path, "the data blocks hold more records than the header says");
    if (kb) {
      tambril::EncodeIndexKey(s, layout, primaryIndex, r, key.data());
      if (seen > 1 && std::memcmp(previous.data(), key.data(), kb) >= 0)
        RefuseDamaged(path, "its records are not in primary-key order (at " + KeyText(s, layout, primaryIndex, r) + ")");
      for (; next < primary.order.size(); ++next) {
        const std::uint32_t b = primary.order[next];
        const int c = std::memcmp(primary.at(b), key.data(), kb);
        if (c == 0) RefuseDuplicate(path, s, layout, primaryIndex, fresh.at(b), label(b), kHeldByTable);
        if (c > 0) break;
        writer.add(fresh.at(b));
      }
      previous.swap(key);
    }
    writer.add(r);
    return true;
  });
  for (; next < fresh.count(); ++next) writer.add(fresh.at(kb ? primary.order[next] : next));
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
    const std::string target = tambril::ResolvedTable(path);
    if (tambril::UnderRepairFolder(target))
      throw tambril::Error(tambril::ErrorKind::kAccess,
                           target + ": lies inside a repair folder, which holds only what the repair runs wrote; "
                                    "no table is created there");
    tambril::WriteOptions options;
    options.replaceExisting = false;
    const tambril::RecordLayout layout = tambril::LayoutOf(structure.fields);
    tambril::WriteTable(path, structure, tambril::RecordSet(layout.recordSize), options);
  });
}

std::uint64_t AppendRecords(const std::string& given, tambril::RecordSet records, const RecordLabel& label,
                            const std::vector<tambril::Field>* madeFor) {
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
    if (madeFor) {
      bool same = madeFor->size() == s.fields.size();
      for (std::size_t f = 0; same && f < s.fields.size(); ++f)
        same = (*madeFor)[f].name == s.fields[f].name && (*madeFor)[f].type == s.fields[f].type &&
               (*madeFor)[f].size == s.fields[f].size;
      if (!same)
        Refuse(kInvalidParameter, path + ": the table's fields changed while the records were read (another program "
                                         "restructured it); nothing was appended: run the import again");
    }
    std::uint32_t nextAutoInc = reader.header().nextAutoInc;
    PrepareNewRecords(path, s, layout, records, nextAutoInc, name);

    // Only the batch is held in memory. Its keys are checked against each
    // other here, and a unique index's keys against the table through the
    // index; the primary key meets the table's keys in the merge below.
    const std::vector<tambril::Index> indexes = tambril::AllIndexes(s);
    BatchKeys primary;
    for (std::size_t number = 0; number < indexes.size(); ++number) {
      const tambril::Index& index = indexes[number];
      if (!index.unique) continue;
      BatchKeys keys = KeysOf(s, layout, index, records);
      if (index.primary) {
        RefuseRepeatedKeys(path, s, layout, index, records, keys, name, {});
        primary = std::move(keys);
      } else {
        RefuseRepeatedKeys(path, s, layout, index, records, keys, name,
                           [&](const std::uint8_t* key) { return reader.lookup(number, key).has_value(); });
      }
    }

    // The new table streams out as it is read: memory stays within the sort
    // budget whatever the table's size. A refusal before the commit drops the
    // new file and leaves the table as it was.
    const std::uint64_t appended = records.count();
    tambril::NewFile file(path);
    file.replaceOnly(lock);
    tambril::TableStreamWriter writer(file, s, reader.header().recordCount + appended, reader.header().tableId,
                                      nextAutoInc, kAppendSortBudget, tambril::DirectoryOf(path));
    MergeInto(writer, path, reader, records, primary, name);
    try {
      writer.finish();
    } catch (const tambril::Error& e) {
      // The batch was checked against the table's keys through its indexes,
      // so two records that share a unique key mean damage: records of the
      // table that share it, or an index that lacks a record.
      if (e.kind() == ErrorKind::kDuplicateKey)
        Refuse(kTableCorrupt, std::string(e.what()) + " (the table is damaged); verify and rebuild the table first");
      throw;
    }
    file.commit();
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
