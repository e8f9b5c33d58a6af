// The air between an assisted-pairing server and client of one process: a
// thread of its own carries every frame one role sends to the other's
// receiver (probe requests to the management-frame receiver the server
// registered, beacons and probe responses to the client's sniffer), so no
// role ever runs the other's handling on its own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "netcfg_module.h"
#include "vexo_types.h"

namespace vexo_test
{

class OrvalisAir
{
   public:
    // Takes every frame the fake radio sends.
    OrvalisAir();
    // Frames still in flight are dropped. The radio's hook is gone, and no
    // call of it under way, before the air ends.
    ~OrvalisAir();
    OrvalisAir(const OrvalisAir &) = delete;
    OrvalisAir &operator=(const OrvalisAir &) = delete;

    // Queues a frame as the fake radio sent it: a test that puts a hook of
    // its own in the air's place hands the frames on here.
    void send(const u8 *frame, u32 len);

   private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<u8>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// The results a client hands its pairing (the finish callback), kept for
// the test: the callback runs on "cmmod".
struct OrvalisFinish {
    netcfg_cred_s cred;
    u32 type;
};
i32 orvalis_record_finish(const netcfg_cred_s *cred, u32 type);
std::vector<OrvalisFinish> orvalis_finishes();
void orvalis_forget_finishes();

// The gateway a server runs on: activated, its station linked, its clock
// set by the cloud, and the router it hands out on record.
void orvalis_online_gateway(const char *router_ssid, const char *router_pass);

}  // namespace vexo_test
