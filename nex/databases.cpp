/*
 * Turns the engine's aliases into fixed-layout DatabaseDesc records and serves them through
 * cursors. OpenDatabaseList copies every alias into a DatabaseListCursor and stores it in the
 * engine cursor table. GetNextRecord looks the cursor up under the engine lock, then calls Next
 * with the lock released, keeping the cursor alive through its shared_ptr. CloseCursor removes the
 * handle from the table. Each entry point runs inside GuardAllocation and checks for an active
 * session before anything else.
 */
#include "nex/databases.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nex/config.h"
#include "nex/engine.h"

namespace nex {
namespace {

// No terminator is written; NUL and padding come from the zeroed destination.
template <std::size_t N>
void CopyField(char (&field)[N], std::string_view value) {
  // Config limits guarantee the fit; the clamp keeps a bad caller from
  // overrunning the field.
  std::memcpy(field, value.data(), std::min(value.size(), N));
}

DatabaseDesc Describe(const Alias& alias) {
  DatabaseDesc desc;
  // Zeroing gives NUL padding after short fields; a 32-byte name fills its field and has no NUL.
  std::memset(&desc, 0, sizeof desc);
  CopyField(desc.name, alias.name);
  CopyField(desc.text, alias.type);
  // Cutting to 260 bytes keeps the 261st byte as NUL; a 300-byte path becomes 260 bytes plus NUL.
  CopyField(desc.physicalName, std::string_view(alias.path).substr(0, sizeof desc.physicalName - 1));
  CopyField(desc.type, alias.type);
  return desc;
}

// The records are a copy taken at open, so later session changes do not alter what this cursor
// returns.
class DatabaseListCursor final : public Cursor {
 public:
  explicit DatabaseListCursor(std::vector<DatabaseDesc> records) : records_(std::move(records)) {}

  Result Next(std::uint32_t lockMode, void* recordBuffer, void* /*recordProps*/) override {
    if (lockMode != 0) {
      return Fail(kInvalidParameter, "GetNextRecord on a database list: lock mode " +
                                         std::to_string(lockMode) + " (must be 0)");
    }
    // Next runs without the engine lock, so this mutex keeps concurrent calls on one cursor from
    // returning the same record twice.
    std::lock_guard lock(mutex_);
    // Once the list is exhausted, every further call returns kEndOfList.
    if (next_ >= records_.size()) return kEndOfList;
    std::memcpy(recordBuffer, &records_[next_], sizeof(DatabaseDesc));
    ++next_;
    return kOk;
  }

 private:
  std::mutex mutex_;
  std::vector<DatabaseDesc> records_;
  std::size_t next_ = 0;
};

Result NoSession(std::string_view operation) {
  return Fail(kNoSession, std::string(operation) + " called without an engine session");
}

Result NullArgument(std::string_view operation, std::string_view argument) {
  return Fail(kInvalidParameter, std::string(operation) + ": " + std::string(argument) + " is null");
}

}  // namespace

Result OpenDatabaseList(std::uint32_t* cursor) {
  return GuardAllocation("OpenDatabaseList", [&] {
    // Zeroing first means every failure, including a missing session, leaves *cursor at 0.
    if (cursor != nullptr) *cursor = 0;
    auto lock = engine::Lock();
    if (!engine::SessionActive()) return NoSession("OpenDatabaseList");
    if (cursor == nullptr) return NullArgument("OpenDatabaseList", "cursor");
    std::vector<DatabaseDesc> records;
    records.reserve(engine::Aliases().size());
    for (const Alias& alias : engine::Aliases()) records.push_back(Describe(alias));
    std::uint32_t handle = engine::AddCursor(std::make_shared<DatabaseListCursor>(std::move(records)));
    // The records are discarded with the last shared_ptr.
    if (handle == 0) return Fail(kOutOfMemory, "OpenDatabaseList: no free cursor handle");
    *cursor = handle;
    return Result{kOk};
  });
}

Result GetNextRecord(std::uint32_t cursor, std::uint32_t lockMode, void* recordBuffer,
                     void* recordProps) {
  return GuardAllocation("GetNextRecord", [&] {
    std::shared_ptr<Cursor> object;
    {
      auto lock = engine::Lock();
      if (!engine::SessionActive()) return NoSession("GetNextRecord");
      if (recordBuffer == nullptr) return NullArgument("GetNextRecord", "record buffer");
      // Holding the shared_ptr keeps the object alive if another thread closes the handle during
      // Next.
      object = engine::FindCursor(cursor);
      if (object == nullptr) {
        return Fail(kInvalidCursor, "GetNextRecord: no open cursor " + std::to_string(cursor));
      }
    }
    return object->Next(lockMode, recordBuffer, recordProps);
  });
}

Result CloseCursor(std::uint32_t* cursor) {
  return GuardAllocation("CloseCursor", [&] {
    auto lock = engine::Lock();
    if (!engine::SessionActive()) return NoSession("CloseCursor");
    if (cursor == nullptr) return NullArgument("CloseCursor", "cursor");
    // RemoveCursor also drops callbacks registered on this cursor; on failure *cursor is left as
    // passed.
    if (!engine::RemoveCursor(*cursor)) {
      return Fail(kInvalidCursor, "CloseCursor: no open cursor " + std::to_string(*cursor));
    }
    *cursor = 0;
    return Result{kOk};
  });
}

Result GetDatabaseDesc(const char* name, DatabaseDesc* desc) {
  return GuardAllocation("GetDatabaseDesc", [&] {
    auto lock = engine::Lock();
    if (!engine::SessionActive()) return NoSession("GetDatabaseDesc");
    if (name == nullptr) return NullArgument("GetDatabaseDesc", "name");
    if (desc == nullptr) return NullArgument("GetDatabaseDesc", "description buffer");
    const Alias* alias = engine::FindAlias(name);
    if (alias == nullptr) {
      return Fail(kUnknownDatabase, "no alias named \"" + std::string(name) + "\"");
    }
    *desc = Describe(*alias);
    return Result{kOk};
  });
}

}  // namespace nex
