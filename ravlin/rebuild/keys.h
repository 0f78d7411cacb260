// Key conflicts among salvaged records: which of them the new table keeps.
// The first record of each primary key stays; of the records kept, going in
// primary-key order, one whose key in some unique secondary index is already
// held by an earlier kept record is rejected. Only records that share a
// unique key take memory; the keys themselves are sorted within the budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tambril/sorter.h"
#include "tambril/structure.h"

namespace ravlin::rebuild {

struct KeyRejection {
  std::uint64_t ordinal;  // among the records that passed the primary-key step, in order
  std::size_t index;      // the unique index at fault, in AllIndexes order
};

struct KeyPlan {
  std::uint64_t candidates = 0;  // records with a distinct primary key
  std::vector<KeyRejection> rejected;  // by ordinal
  std::uint64_t keep() const { return candidates - rejected.size(); }
};

// `next` gives items of `primaryKeyBytes` (the encoded primary key, 0 for a
// table without one) followed by the record, in key order, then nullptr;
// each item stays valid until the next call. `onItem` is called per item
// read.
using ItemSource = std::function<const std::uint8_t*()>;
KeyPlan PlanKeys(const tambril::TableStructure& structure, const std::vector<tambril::Index>& indexes,
                 std::uint16_t primaryKeyBytes, const ItemSource& next, std::size_t budget,
                 const std::string& scratchDirectory, const std::function<void(std::uint64_t seen)>& onItem);

// True when the structure has a unique index besides the primary one: only
// then does PlanKeys need to read the records.
bool HasUniqueSecondaryIndex(const std::vector<tambril::Index>& indexes);

}  // namespace ravlin::rebuild
