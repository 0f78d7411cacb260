// `tambril create TABLE FIELD...`: an empty table of the structure the
// arguments spell (structure_spec.h), its auxiliary passwords read from the
// terminal or standard input.
#include <CLI/CLI.hpp>
#include <memory>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "cli/password_input.h"
#include "cli/structure_spec.h"
#include "nex/password.h"
#include "nex/table.h"
#include "tambril/error.h"
#include "tambril/identity.h"

namespace tambril::cli {
namespace {

// Failures in every phase become exit status 2, each at a different point: a spec that does not
// parse, then a structure that fails validation, then a password that cannot be hashed or a table
// that cannot be created.
int Create(const std::string& path, StructureSpec spec, const std::vector<std::string>& aux) {
  TableStructure s;
  try {
    s = ParseStructure(spec);
    for (const std::string& entry : aux) {
      // An entry without a colon gives npos, so substr(0, npos) takes the whole entry as the name:
      // "clerk" is named clerk with read rights only, while "keeper:all" hands "all" to
      // ParseRights.
      const std::size_t colon = entry.find(':');
      AuxPassword a;
      a.name = entry.substr(0, colon);
      a.rights = colon == std::string::npos ? static_cast<std::uint16_t>(kRightRead) : ParseRights(entry.substr(colon + 1));
      s.auxPasswords.push_back(std::move(a));
    }
  } catch (const SpecError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  try {
    // The structure is checked before any slow hashing or prompting.
    for (auto& a : s.auxPasswords) a.hash = "pending";
    ValidateStructure(s);
  } catch (const Error& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  try {
    // One prompt per entry, in the order the --aux-password options gave them; only
    // nex::TableError is turned into a command error here.
    for (auto& a : s.auxPasswords) a.hash = nex::HashPassword(ReadPassword(a.name));
    nex::CreateTable(path, s);
  } catch (const nex::TableError& e) {
    throw CommandError(kExitCannotRun, e.what());
  }
  return 0;
}

}  // namespace

// The options live in a shared_ptr because CLI11 binds to their fields by reference at
// registration and fills them at parse time, after this function has returned; the lambda keeps
// them alive until it runs.
CommandRun RegisterCreate(CLI::App& command) {
  struct Options {
    std::string table;
    StructureSpec spec;
    std::vector<std::string> aux;
  };
  auto options = std::make_shared<Options>();
  command.description("Create an empty table");
  command.add_option("TABLE", options->table, "Table file to create (.db)")->required();
  command.add_option("FIELD", options->spec.fields,
                     "NAME:TYPE[:key][:required][:min=V][:max=V][:default=V]; TYPE is alpha(N) short long autoinc "
                     "number money date time timestamp logical bytes(N)")
      ->required();
  command.add_option("--index", options->spec.indexes, "NAME=FIELD[,FIELD...][:unique]");
  command.add_option("--ref", options->spec.references, "NAME=FIELD[,FIELD...]:MASTER.db[:MFIELD[,MFIELD...]]");
  command.add_option("--block-size", options->spec.blockSize, "1024, 2048, 4096, 8192, 16384 or 32768")
      ->check(CLI::IsMember({1024, 2048, 4096, 8192, 16384, 32768}));
  command.add_option("--code-page", options->spec.codePage, "Code page number of the table's text");
  command.add_option("--aux-password", options->aux,
                     "NAME[:RIGHTS] an auxiliary password entry; RIGHTS is read,insert,update,delete,restructure or "
                     "all; the password is read from the terminal or standard input");
  return [options] {
    // Root creating a table in a user's folder makes it as that user.
    const tambril::ActingAs as(options->table);
    return Create(options->table, options->spec, options->aux);
  };
}

}  // namespace tambril::cli
