// The online log service under test: fake cloud calls recording what the
// service sends, "cmmod" and the timers on the test tick, and a fixture
// that starts the service afresh for every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "online_log.h"
#include "online_log_priv.h"
#include "temp_dir.h"

namespace olog_test
{

constexpr u32 kNow = 1772892309;  // 2026-03-07 14:05:09 UTC

struct Published {
    std::string topic;
    std::string text;
    u8 qos;
    std::thread::id thread;
};

// What the fakes saw, and how they answer.
struct Cloud {
    std::mutex mu;
    std::vector<std::string> answers;  // protocol-55 data texts
    std::vector<Published> published;  // async and sync publishes
    std::vector<std::string> saves;    // property bodies
    std::atomic<i32> pub_result{0};
    std::atomic<i32> save_result{0};
    std::atomic<u8> nw_status{2};
    std::atomic<i32> connected{1};
    std::atomic<int> registered{0};

    std::vector<std::string> answers_copy();
    std::vector<Published> published_copy();
    std::vector<std::string> saves_copy();
    void clear();
};

Cloud &cloud();

// Runs every "cmmod" message and timer due after ms more of the tick.
void advance(u64 ms);
// Returns once everything queued on "cmmod" so far has run.
void settle();

class OnlineLog : public ::testing::Test
{
   protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // Starts and activates the service (gateway id "olog-gw-1").
    void start();
    // Runs a protocol-55 message given as JSON text.
    static i32 command(const std::string &json);
    vexo_test::TempDir dir_;
    std::string old_cwd_;
};

}  // namespace olog_test
