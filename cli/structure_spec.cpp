/*
 * Turns the command-line spelling of fields, indexes and references into a TableStructure, and
 * converts access rights between comma lists and bit masks. Fields are parsed first and in order,
 * because indexes and references name their fields and are resolved against the finished field
 * list by case-insensitive lookup. Options after NAME:TYPE are cut by SplitOptions, and min, max
 * and default texts become stored bytes through StoredValue. Every fault throws SpecError prefixed
 * with the argument it came from.
 */
#include "cli/structure_spec.h"

#include <algorithm>

#include "tambril/value.h"
#include "tambril/text.h"

namespace tambril::cli {
namespace {

// Always returns at least one piece: "" gives one empty piece and "a,,b" gives "a", "", "b". When
// no separator is left, substr with npos takes the rest.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// std::string::compare throws when at is past the end, so callers pass at most s.size().
bool StartsWith(const std::string& s, std::size_t at, std::string_view word) {
  return s.compare(at, word.size(), word) == 0;
}

// Splits the options after NAME:TYPE. A colon starts a new option only when
// an option word follows it, so "min=08:00:00" stays whole.
std::vector<std::string> SplitOptions(const std::string& rest) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Running to i == rest.size() flushes the last piece. For example, in "required:min=08:00:00"
  // only the colon before "min=" splits, giving "required" and "min=08:00:00". An empty rest
  // yields one empty option, which ParseStructure rejects as unknown.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != ':') continue;
    if (i < rest.size()) {
      const std::size_t next = i + 1;
      bool word = false;
      for (std::string_view w : {"key", "required"})
        if (StartsWith(rest, next, w) && (next + w.size() == rest.size() || rest[next + w.size()] == ':')) word = true;
      for (std::string_view w : {"min=", "max=", "default="})
        if (StartsWith(rest, next, w)) word = true;
      if (!word) continue;
    }
    out.push_back(rest.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Returns the position of the first field whose name matches, ignoring ASCII case.
std::uint16_t FieldNumber(const TableStructure& s, const std::string& name, const std::string& where) {
  for (std::size_t i = 0; i < s.fields.size(); ++i)
    if (tambril::AsciiLower(s.fields[i].name) == tambril::AsciiLower(name)) return static_cast<std::uint16_t>(i);
  throw SpecError(where + ": no field named \"" + name + "\"");
}

std::vector<std::uint16_t> FieldList(const TableStructure& s, const std::string& list, const std::string& where) {
  std::vector<std::uint16_t> out;
  for (const std::string& name : Split(list, ',')) out.push_back(FieldNumber(s, name, where));
  return out;
}

// The buffer is sized for the field's stored form. ParseValue reports a failure as a reason
// string, and that reason is appended to `where`.
std::vector<std::uint8_t> StoredValue(const Field& f, const std::string& text, const std::string& where) {
  if (text.empty()) throw SpecError(where + ": the value is empty");
  std::vector<std::uint8_t> v(StorageWidth(f));
  if (auto why = ParseValue(f, text, v.data())) throw SpecError(where + ": " + *why);
  return v;
}

}  // namespace

TableStructure ParseStructure(const StructureSpec& spec) {
  TableStructure s;
  s.blockSize = spec.blockSize;
  s.codePage = spec.codePage;
  // Set at the first non-key field; any key after it is refused, so the key fields form a prefix
  // counted by keyFields.
  bool keysEnded = false;
  for (const std::string& arg : spec.fields) {
    const std::string where = "field \"" + arg + "\"";
    const std::size_t colon = arg.find(':');
    if (colon == std::string::npos || colon == 0) throw SpecError(where + ": expected NAME:TYPE");
    const std::size_t typeEnd = arg.find(':', colon + 1);
    // Takes the text between the first and second colons. For example, "Since:date:min=2000-01-01"
    // gives "date" and leaves "min=2000-01-01" as options.
    const std::string typeText = arg.substr(colon + 1, typeEnd == std::string::npos ? std::string::npos : typeEnd - colon - 1);
    auto parsed = ParseType(typeText);
    if (!parsed)
      throw SpecError(where + ": unknown type \"" + typeText +
                      "\" (alpha(N) short long autoinc number money date time timestamp logical bytes(N), N 1..255)");
    Field f = *parsed;
    f.name = arg.substr(0, colon);
    ValidityCheck check;
    // The position this field takes at the push_back below.
    check.field = static_cast<std::uint16_t>(s.fields.size());
    bool key = false;
    if (typeEnd != std::string::npos) {
      for (const std::string& opt : SplitOptions(arg.substr(typeEnd + 1))) {
        if (opt == "key") key = true;
        else if (opt == "required") check.required = true;
        else if (StartsWith(opt, 0, "min=")) check.minimum = StoredValue(f, opt.substr(4), where + " min");
        else if (StartsWith(opt, 0, "max=")) check.maximum = StoredValue(f, opt.substr(4), where + " max");
        else if (StartsWith(opt, 0, "default=")) check.defaultValue = StoredValue(f, opt.substr(8), where + " default");
        else throw SpecError(where + ": unknown option \"" + opt + "\" (key, required, min=V, max=V, default=V)");
      }
    }
    if (key) {
      if (keysEnded) throw SpecError(where + ": key fields must be the leading fields");
      ++s.keyFields;
    } else {
      keysEnded = true;
    }
    s.fields.push_back(f);
    // A check is kept only when some option set it.
    if (check.required || check.minimum || check.maximum || check.defaultValue) s.checks.push_back(std::move(check));
  }
  for (const std::string& arg : spec.indexes) {
    const std::string where = "index \"" + arg + "\"";
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) throw SpecError(where + ": expected NAME=FIELD[,FIELD...][:unique]");
    Index x;
    x.name = arg.substr(0, eq);
    std::string list = arg.substr(eq + 1);
    // The suffix is matched in any letter case. For example, "Code:unique" becomes "Code", while a
    // list that is exactly ":unique" is left to fail as a field name.
    if (list.size() > 7 && tambril::AsciiLower(list.substr(list.size() - 7)) == ":unique") {
      x.unique = true;
      list.resize(list.size() - 7);
    }
    x.fields = FieldList(s, list, where);
    s.indexes.push_back(std::move(x));
  }
  for (const std::string& arg : spec.references) {
    const std::string where = "reference \"" + arg + "\"";
    const std::size_t eq = arg.find('=');
    // The first colon after '=' ends the detail field list.
    const std::size_t colon = arg.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos)
      throw SpecError(where + ": expected NAME=FIELD[,FIELD...]:MASTER.db[:MFIELD[,MFIELD...]]");
    Reference r;
    r.name = arg.substr(0, eq);
    r.fields = FieldList(s, arg.substr(eq + 1, colon - eq - 1), where);
    std::string master = arg.substr(colon + 1);
    // A trailing ":A,B" after a name ending in .db lists the master's fields.
    const std::size_t last = master.rfind(':');
    // The three characters before the last colon must be ".db", with no '/' after it. For example,
    // "../Cities.db:Name" gives master fields {"Name"} and table "../Cities.db".
    if (last != std::string::npos && last >= 3 && tambril::AsciiLower(master.substr(last - 3, 3)) == ".db" &&
        master.find('/', last) == std::string::npos) {
      r.masterFields = Split(master.substr(last + 1), ',');
      master.resize(last);
    } else {
      // Without a list, the master fields take the detail fields' names.
      for (auto f : r.fields) r.masterFields.push_back(s.fields[f].name);
    }
    r.masterTable = master;
    s.references.push_back(std::move(r));
  }
  return s;
}

std::uint16_t ParseRights(const std::string& text) {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"read", kRightRead}, {"insert", kRightInsert}, {"update", kRightUpdate},
      {"delete", kRightDelete}, {"restructure", kRightRestructure}, {"all", kRightsAll}};
  std::uint16_t rights = 0;
  // The whole text is lowercased first. An empty text yields one empty word and fails; a repeated
  // word only ORs the same bit again.
  for (const std::string& word : Split(tambril::AsciiLower(text), ',')) {
    bool known = false;
    for (const auto& [name, bit] : kNames)
      if (word == name) {
        rights = static_cast<std::uint16_t>(rights | bit);
        known = true;
      }
    if (!known) throw SpecError("unknown right \"" + word + "\" (read, insert, update, delete, restructure, all)");
  }
  return rights;
}

// Lists set bits in table order without "all". Bits outside the five names are dropped, and 0
// gives an empty string.
std::string RightsText(std::uint16_t rights) {
  static constexpr std::pair<std::string_view, std::uint16_t> kNames[] = {
      {"read", kRightRead}, {"insert", kRightInsert}, {"update", kRightUpdate},
      {"delete", kRightDelete}, {"restructure", kRightRestructure}};
  std::string out;
  for (const auto& [name, bit] : kNames)
    if (rights & bit) out += (out.empty() ? "" : ",") + std::string(name);
  return out;
}

}  // namespace tambril::cli
