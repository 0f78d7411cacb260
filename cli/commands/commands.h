// The commands of `tambril`, one file each in this folder. A command's
// registration gives the subcommand main.cpp made under the command's name
// its description and options, and returns the command's run: its work once
// the options are parsed, ending in an exit status (command_error.h) or a
// CommandError.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace tambril::cli {

using CommandRun = std::function<int()>;
using RegisterCommand = CommandRun (*)(CLI::App& command);

CommandRun RegisterCreate(CLI::App& command);
CommandRun RegisterImport(CLI::App& command);
CommandRun RegisterExport(CLI::App& command);
CommandRun RegisterInfo(CLI::App& command);
CommandRun RegisterList(CLI::App& command);
CommandRun RegisterVerify(CLI::App& command);
CommandRun RegisterRebuild(CLI::App& command);
CommandRun RegisterRepairs(CLI::App& command);
CommandRun RegisterRestore(CLI::App& command);
CommandRun RegisterDemo(CLI::App& command);

}  // namespace tambril::cli
