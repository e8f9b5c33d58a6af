// A store that answers "full" (-7424) to chosen writes of the gateway's
// record writers, passing every other call to the real store.
#pragma once

#include <string>

namespace gw_test
{

class FullStore
{
   public:
    // The next `count` saves or writes of key fail as a full store would.
    FullStore(const std::string &key, int count);
    ~FullStore();
    FullStore(const FullStore &) = delete;
    FullStore &operator=(const FullStore &) = delete;
    int refused() const;
};

// The stored text of key, or "<absent:rc>".
std::string stored(const std::string &key);

}  // namespace gw_test
