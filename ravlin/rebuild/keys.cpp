#include "ravlin/rebuild/keys.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "tambril/coding.h"
#include "tambril/value.h"

namespace ravlin::rebuild {

using tambril::ExternalSorter;

bool HasUniqueSecondaryIndex(const std::vector<tambril::Index>& indexes) {
  return std::any_of(indexes.begin(), indexes.end(), [](const tambril::Index& x) { return x.unique && !x.primary; });
}

KeyPlan PlanKeys(const tambril::TableStructure& structure, const std::vector<tambril::Index>& indexes,
                 std::uint16_t primaryKeyBytes, const ItemSource& next, std::size_t budget,
                 const std::string& scratchDirectory, const std::function<void(std::uint64_t seen)>& onItem) {
  const tambril::RecordLayout layout = tambril::LayoutOf(structure.fields);
  struct UniqueIndex {
    std::size_t number;                 // in AllIndexes order
    std::vector<std::size_t> presence;  // offsets of the presence bytes in the key
    std::uint16_t keyBytes;
    std::unique_ptr<ExternalSorter> keys;
    std::optional<tambril::KeyEncoder> key;
  };
  std::vector<UniqueIndex> uniques;
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i].primary || !indexes[i].unique) continue;
    UniqueIndex u;
    u.number = i;
    u.keyBytes = tambril::KeyBytes(structure, indexes[i]);
    u.key.emplace(structure, layout, indexes[i]);
    std::size_t at = 0;
    for (auto f : indexes[i].fields) {
      u.presence.push_back(at);
      at += 1u + tambril::KeyWidth(structure.fields[f]);
    }
    uniques.push_back(std::move(u));
  }
  for (UniqueIndex& u : uniques)
    u.keys = std::make_unique<ExternalSorter>(u.keyBytes + 8u, u.keyBytes, budget / uniques.size(), scratchDirectory);

  // Pass over the sorted records: the first of each primary key is a
  // candidate, numbered in order, and its complete unique keys collected
  // (a key with an empty field never conflicts).
  KeyPlan plan;
  std::vector<std::uint8_t> previousKey, key;
  std::uint64_t seen = 0;
  bool first = true;
  while (const std::uint8_t* item = next()) {
    if (onItem) onItem(++seen);
    if (primaryKeyBytes) {
      if (!first && std::memcmp(item, previousKey.data(), primaryKeyBytes) == 0) continue;
      previousKey.assign(item, item + primaryKeyBytes);
    }
    first = false;
    const std::uint8_t* record = item + primaryKeyBytes;
    for (UniqueIndex& u : uniques) {
      key.resize(u.keyBytes + 8u);
      u.key->encode(record, key.data());
      if (std::any_of(u.presence.begin(), u.presence.end(), [&](std::size_t p) { return key[p] == 0; })) continue;
      tambril::PutBE64(key.data() + u.keyBytes, plan.candidates);
      u.keys->add(key.data());
    }
    ++plan.candidates;
  }

  // Groups of candidates that share a key in some unique index.
  struct Conflict {
    std::uint64_t ordinal;
    std::uint32_t group;
    std::uint32_t index;
  };
  std::vector<Conflict> conflicts;
  std::uint32_t groups = 0;
  for (std::size_t ui = 0; ui < uniques.size(); ++ui) {
    UniqueIndex& u = uniques[ui];
    u.keys->finish();
    std::vector<std::uint64_t> members;
    std::vector<std::uint8_t> groupKey;
    auto close = [&] {
      if (members.size() >= 2) {
        for (std::uint64_t o : members) conflicts.push_back({o, groups, static_cast<std::uint32_t>(ui)});
        ++groups;
      }
      members.clear();
    };
    while (const std::uint8_t* k = u.keys->next()) {
      if (members.empty() || std::memcmp(k, groupKey.data(), u.keyBytes) != 0) {
        close();
        groupKey.assign(k, k + u.keyBytes);
      }
      members.push_back(tambril::GetBE64(k + u.keyBytes));
    }
    close();
    u.keys.reset();
  }
  // In order, a candidate keeps its place unless a group it belongs to is
  // already held by an earlier kept candidate; a kept one holds all its groups.
  std::sort(conflicts.begin(), conflicts.end(), [](const Conflict& a, const Conflict& b) {
    return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.group < b.group;
  });
  std::vector<bool> held(groups, false);
  for (std::size_t i = 0; i < conflicts.size();) {
    std::size_t j = i;
    std::optional<std::size_t> by;
    while (j < conflicts.size() && conflicts[j].ordinal == conflicts[i].ordinal) {
      if (held[conflicts[j].group] && !by) by = uniques[conflicts[j].index].number;
      ++j;
    }
    if (by) plan.rejected.push_back({conflicts[i].ordinal, *by});
    else
      for (std::size_t k = i; k < j; ++k) held[conflicts[k].group] = true;
    i = j;
  }
  return plan;
}

}  // namespace ravlin::rebuild
