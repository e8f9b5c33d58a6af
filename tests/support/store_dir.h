// A temporary directory that holds the library's key-value store. The store
// is closed before the directory is removed: an open store copies its data
// file to a backup on the library's timer (two minutes after a change, at
// once when the tick jumps, as it does when a test puts the real clock back)
// and a copy under way while the directory is being removed would leave the
// directory behind, holding only the backup.
#pragma once

#include "temp_dir.h"

namespace vexo_test
{

class StoreDir : public TempDir
{
   public:
    StoreDir() = default;
    // Closes the open store (a process has one), then removes the directory.
    ~StoreDir();
};

}  // namespace vexo_test
