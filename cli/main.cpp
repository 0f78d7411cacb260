// tambril: the command-line tool over the Nex engine, for scripts and batch
// work. Exit status: 0 success, 1 the command ran and found a problem, 2 it
// could not run.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cli/command_error.h"
#include "cli/commands/commands.h"
#include "tambril/file_io.h"

namespace {

using namespace tambril::cli;

// The commands as `--help` lists them, in this order.
struct Command {
  const char* name;
  RegisterCommand add;
};
constexpr Command kCommands[] = {
    {"create", RegisterCreate},   {"import", RegisterImport},   {"export", RegisterExport}, {"info", RegisterInfo},
    {"list", RegisterList},       {"verify", RegisterVerify},   {"rebuild", RegisterRebuild},
    {"repairs", RegisterRepairs}, {"restore", RegisterRestore}, {"demo", RegisterDemo},
};

// A command's run, its message on standard error and its exit status.
int Run(const CommandRun& run) {
  try {
    return run();
  } catch (const CommandError& e) {
    std::fprintf(stderr, "tambril: %s\n", e.what());
    return e.exitStatus();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tambril: %s\n", e.what());
    return kExitCannotRun;
  }
}

}  // namespace

int main(int argc, char** argv) {
  tambril::IgnoreWriteSignals();
  CLI::App app{"tambril: create, fill, export, describe, verify and rebuild Tambril tables (.db)"};
  app.require_subcommand(1);
  // Set before the commands are added: each command's help takes them over.
  app.set_help_all_flag("--help-all", "Show help for every command");
  app.set_version_flag("--version", std::string("tambril ") + MENDWELL_VERSION, "Print the version and exit");

  std::vector<std::pair<CLI::App*, CommandRun>> commands;
  for (const Command& c : kCommands) {
    CLI::App* command = app.add_subcommand(c.name);
    commands.emplace_back(command, c.add(*command));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitCannotRun;
  }

  int status = kExitCannotRun;
  for (const auto& [command, run] : commands)
    if (*command) status = Run(run);
  // A report that did not reach standard output (a closed pipe, a full disk)
  // is a failure, whatever the command found; a command that could not run
  // has said why already.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status != kExitCannotRun) {
    std::fprintf(stderr, "tambril: <stdout>: write failed%s%s\n", errno ? ": " : "", errno ? std::strerror(errno) : "");
    return kExitCannotRun;
  }
  return status;
}
