// The whole file layer in one include, for the code written before it was
// split: it only includes its parts. New code includes the part it uses:
//   io_hooks.h      the hooks every file-system call is reported to, and
//                   IgnoreWriteSignals;
//   names.h         file, temporary, repair-folder and run names;
//   replacement.h   what a replacement of a table writes to, and its identity;
//   table_lock.h    the table lock and the wait for it;
//   input_file.h    reading files, and their checksums;
//   output_files.h  the atomic replacement, scratch files, and every change
//                   to a folder;
//   output_place.h  where a file a user names for output is made.
#pragma once

#include "tambril/input_file.h"
#include "tambril/io_hooks.h"
#include "tambril/names.h"
#include "tambril/output_files.h"
#include "tambril/output_place.h"
#include "tambril/replacement.h"
#include "tambril/table_lock.h"
