#include "store_dir.h"

#include "kvs.h"

namespace vexo_test
{

// Closing waits for a backup copy under way; a copy queued behind it finds
// the store closed and writes nothing.
StoreDir::~StoreDir()
{
    kvs_uninit();
}

}  // namespace vexo_test
