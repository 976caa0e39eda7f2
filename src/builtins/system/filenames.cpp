// filenames.cpp - the file-name and directory builtins of the core table: SplitFileName, FullPath, Directory.
//
// The group's rows are filled in as its builtins are built; until then the
// group contributes no rows and its names are not found (message 49).
#include "builtins/tables.h"

Rows filename_rows() { return {}; }
