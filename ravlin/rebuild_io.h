// The rebuild's file-system steps are the file layer's (tambril/file_io.h):
// no existing path is ever opened for writing; new files are created under a
// temporary name beside their target and renamed over it, so a symlink at the
// target is replaced, never followed, and a target holds its old content or
// the complete new one.
#pragma once

#include "tambril/file_io.h"

namespace ravlin::rebuild {

using tambril::BaseName;
using tambril::CopyInto;
using tambril::Directory;
using tambril::DirectoryOf;
using tambril::InputFile;
using tambril::MakeDirectory;
using tambril::NewFile;
using tambril::RemoveFile;
using tambril::SameContent;
using tambril::ScratchFile;
using tambril::SyncFile;

// The suffix of temporary files, so a later run can recognise the leftovers of
// an interrupted one.
inline constexpr const char* kTempSuffix = tambril::kTemporarySuffix;

}  // namespace ravlin::rebuild
