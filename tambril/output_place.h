// Where a file that a user names for output (an export's CSV, a block map)
// is made: reached one folder at a time, never by a name someone else could
// have swapped on the way, and never inside a repair folder.
#pragma once

#include <memory>
#include <string>

#include "tambril/output_files.h"

namespace tambril {

// The folder reached by following `path` one name at a time, each folder
// opened relative to the one before and never through a link, so no name
// swapped meanwhile leads elsewhere. A symbolic link on the way (the file's
// own name included: its target is written) is followed only where no one
// but the user at work (FileUser()) and root can have put it or can change
// it: in a folder that is theirs and that no one else may write, or a link
// of theirs in a sticky folder of theirs. A way through a repair folder (a
// name ending in ".repair"), by any route, is refused. Throws
// Error(kAccess) naming the link or folder at fault, or Error(kIo).
struct OutputPlace {
  std::unique_ptr<Directory> directory;  // the folder the file goes in, open
  std::string path;                      // the file's path through it, for NewFile and messages
  std::string name;                      // its name in `directory`
};
OutputPlace ResolveOutput(const std::string& path);

}  // namespace tambril
