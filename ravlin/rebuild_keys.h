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

#include "ravlin/rebuild_sort.h"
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

// `sorted` holds items of `primaryKeyBytes` (the encoded primary key, 0 for
// a table without one) followed by the record, in key order; it is read once
// from where it stands. `onItem` is called per item read.
KeyPlan PlanKeys(const tambril::TableStructure& structure, const std::vector<tambril::Index>& indexes,
                 std::uint16_t primaryKeyBytes, ExternalSorter& sorted, std::size_t budget,
                 const std::string& scratchDirectory, const std::function<void(std::uint64_t seen)>& onItem);

}  // namespace ravlin::rebuild
