// `tambril list DIR` or `tambril list --alias NAME`: the tables of a
// directory, or of an alias of the engine configuration, one name a line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "nex/errors.h"
#include "nex/listing.h"
#include "nex/session.h"

namespace tambril::cli {
namespace {

int List(const std::string& dir, const std::string& alias) {
  std::vector<std::string> names;
  nex::Result r;
  if (!alias.empty()) {
    if ((r = nex::SessionStart()) != nex::kOk) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
    r = nex::ListTables(alias.c_str(), "*.*", true, false, names);
    nex::SessionEnd();
  } else {
    r = nex::ListTablesInDirectory(dir, "*.*", true, names);
  }
  if (r != nex::kOk) throw CommandError(kExitCannotRun, nex::PlainMessage(r));
  for (const std::string& n : names) std::printf("%s\n", n.c_str());
  return 0;
}

}  // namespace

CommandRun RegisterList(CLI::App& command) {
  struct Options {
    std::string dir, alias;
  };
  auto options = std::make_shared<Options>();
  command.description("List the tables of a directory or of an alias");
  command.add_option("DIR", options->dir, "Directory");
  command.add_option("--alias", options->alias, "Alias of the engine configuration");
  return [options] {
    if (options->dir.empty() == options->alias.empty())
      throw CommandError(kExitCannotRun, "list: give either DIR or --alias NAME");
    return List(options->dir, options->alias);
  };
}

}  // namespace tambril::cli
