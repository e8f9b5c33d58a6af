// A store that refuses every write of the gateway's work state ("gw_wsm"),
// full-store retry included, passing every other call to the real store.
#pragma once

namespace reset_test
{

class FailingWsmStore
{
   public:
    FailingWsmStore();
    ~FailingWsmStore();
    FailingWsmStore(const FailingWsmStore &) = delete;
    FailingWsmStore &operator=(const FailingWsmStore &) = delete;
    int refused() const;
};

// Empties the store.
int kvs_format_for_test();

}  // namespace reset_test
