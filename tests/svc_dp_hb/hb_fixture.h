// The heartbeat's test bench: the engine's fixture with the gateway marked
// started, the query callback recording (and answering for the devices a
// test lets answer), and the thread driven sleep by sleep on the test tick.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dp_fixture.h"

namespace hb_test
{

struct Queries {
    std::mutex mu;
    std::vector<std::string> ids;
    std::set<std::string> answering;
};
Queries &queries();
void on_query(const char *dev_id);
size_t query_count(const std::string &id);
void set_answering(const std::string &id, bool on);

class HbTest : public dp_test::DpTest
{
   protected:
    void SetUp() override;
    void TearDown() override;
    // Lets the heartbeat thread finish the sleep it is in (or enters next)
    // and waits until it sleeps again; the length of the finished sleep.
    u32 step();
    // Steps until pred holds, at most max_steps times.
    template <typename Pred>
    bool step_until(Pred pred, int max_steps)
    {
        for (int i = 0; i < max_steps; ++i) {
            if (pred()) {
                return true;
            }
            step();
        }
        return pred();
    }
    // Ids in the "online" or "offline" lists of every report so far.
    std::set<std::string> reported(const char *key);
    // Refreshes the devices, waits until they were reported online and
    // forgets the reports.
    void bring_online(const std::vector<std::string> &ids);

   private:
    i32 saved_sleep_ = 10;
};

}  // namespace hb_test
