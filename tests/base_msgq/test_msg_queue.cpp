// Message queues and modules: callback slots, delivery order of normal and
// urgent posts, dropped messages, copies, and releases that never free a
// queue under its running loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "failing_heap.h"
#include "gate.h"
#include "held_loop.h"
#include "log_capture.h"
#include "mem_pool.h"
#include "thread_names.h"
#include "uni_module.h"
#include "wait_until.h"

namespace
{

using vexo_test::Gate;

// What the callbacks of a test saw, in order.
struct Journal {
    std::mutex mu;
    std::vector<std::string> seen;
    std::string thread;

    void add(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(what);
        thread = vexo_test::current_thread_name();
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return seen;
    }
};

Journal *g_journal = nullptr;
using msgq_test::g_held;
using msgq_test::g_hold;
using msgq_test::hold;

// Records the message's text (its data) and its id.
void record(msg_entry_s *msg)
{
    g_journal->add(msg->pMsgData != nullptr ? static_cast<const char *>(msg->pMsgData) : "?");
}

void record_other(msg_entry_s *msg)
{
    g_journal->add(std::string("other:") + static_cast<const char *>(msg->pMsgData));
}

void record_and_free(msg_entry_s *msg)
{
    g_journal->add(std::string(static_cast<const char *>(msg->pMsgData), msg->msgDataLen - 1));
    Free(msg->pMsgData);
}

class Module : public ::testing::Test
{
   protected:
    void SetUp() override
    {
        g_journal = &journal_;
        g_hold = &gate_;
        g_held = 0;
        const thrd_param_s param = {4096, 4, "exec_mod"};
        ASSERT_EQ(CreateModuleAndStart(&mod_, nullptr, nullptr, &param), 0);
        ASSERT_EQ(ModuleRegisterMsgCb(mod_, record, &rec_), 0);
        ASSERT_EQ(ModuleRegisterMsgCb(mod_, hold, &hold_), 0);
    }
    void TearDown() override
    {
        if (mod_ != nullptr) {
            EXPECT_EQ(ReleaseModule(mod_), 0);
        }
        EXPECT_TRUE(vexo_test::wait_until([] { return vexo_test::count_threads_named("exec_mod") == 0; }));
    }

    // Blocks the loop in a callback until gate_ opens.
    void block()
    {
        ASSERT_EQ(ModulePostMessage(mod_, hold_, nullptr, 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([] { return g_held.load() == 1; }));
    }
    // Posts a marker behind everything queued and waits until it is handled.
    void drain()
    {
        static const char kMark[] = "drained";
        ASSERT_EQ(ModulePostMessage(mod_, rec_, const_cast<char *>(kMark), 0), 0);
        ASSERT_TRUE(vexo_test::wait_until([&] {
            const auto seen = journal_.get();
            return !seen.empty() && seen.back() == kMark;
        }));
        {
            std::lock_guard<std::mutex> lock(journal_.mu);
            journal_.seen.pop_back();
        }
        // The marker stays counted until its callback has returned.
        EXPECT_TRUE(vexo_test::wait_until([&] { return queued() == 0; }));
    }
    u32 queued()
    {
        u32 n = 0;
        EXPECT_EQ(ModuleGetMsgNodeNum(mod_, &n), 0);
        return n;
    }

    Journal journal_;
    Gate gate_;
    module_s *mod_ = nullptr;
    msg_id rec_ = INVALID_MSG_ID;
    msg_id hold_ = INVALID_MSG_ID;
};

using Seen = std::vector<std::string>;

char A[] = "A", B[] = "B", C[] = "C", D[] = "D";

TEST_F(Module, UrgentPostsOvertakeAndTheLatestRunsFirst)
{
    block();
    ASSERT_EQ(ModulePostMessage(mod_, rec_, A, 2), 0);
    ASSERT_EQ(ModulePostMessage(mod_, rec_, B, 2), 0);
    ASSERT_EQ(ModulePostInstancyMsg(mod_, rec_, C, 2), 0);
    ASSERT_EQ(ModulePostInstancyMsg(mod_, rec_, D, 2), 0);
    EXPECT_EQ(queued(), 5u);  // the held message stays counted
    gate_.open();
    drain();
    EXPECT_EQ(journal_.get(), (Seen{"D", "C", "A", "B"}));
    EXPECT_EQ(journal_.thread, "exec_mod");
    EXPECT_EQ(queued(), 0u);
}

TEST_F(Module, AMessageForAnEmptySlotIsDroppedUncalled)
{
    msg_id spare = INVALID_MSG_ID;
    ASSERT_EQ(ModuleRegisterMsgCb(mod_, record, &spare), 0);
    ASSERT_EQ(ModuleUnregisterMsgCb(mod_, spare), 0);
    block();
    ASSERT_EQ(ModulePostMessage(mod_, spare, A, 2), 0);
    EXPECT_EQ(queued(), 2u);
    gate_.open();
    drain();
    EXPECT_EQ(journal_.get(), Seen());
    EXPECT_EQ(queued(), 0u);
}

// Messages queued for a slot that is unregistered never reach a callback
// registered later in the same slot.
TEST_F(Module, UnregisteringDropsTheSlotsQueuedMessages)
{
    msg_id slot = INVALID_MSG_ID;
    ASSERT_EQ(ModuleRegisterMsgCb(mod_, record, &slot), 0);
    block();
    ASSERT_EQ(ModulePostMessage(mod_, slot, A, 2), 0);
    ASSERT_EQ(ModulePostMessage(mod_, slot, B, 2), 0);
    ASSERT_EQ(ModuleUnregisterMsgCb(mod_, slot), 0);
    msg_id reused = INVALID_MSG_ID;
    ASSERT_EQ(ModuleRegisterMsgCb(mod_, record_other, &reused), 0);
    ASSERT_EQ(reused, slot);
    ASSERT_EQ(ModulePostMessage(mod_, reused, C, 2), 0);
    gate_.open();
    drain();
    EXPECT_EQ(journal_.get(), Seen{"other:C"});
}

TEST_F(Module, CopiesBelongToTheCallback)
{
    msg_id owner = INVALID_MSG_ID;
    ASSERT_EQ(ModuleRegisterMsgCb(mod_, record_and_free, &owner), 0);
    block();
    char text[] = "copy";
    ASSERT_EQ(ModPostMsgMalloc(mod_, owner, text, sizeof(text)), 0);
    ASSERT_EQ(ModPostInstancyMsgMalloc(mod_, owner, text, sizeof(text)), 0);
    text[0] = 'X';
    gate_.open();
    drain();
    EXPECT_EQ(journal_.get(), (Seen{"copy", "copy"}));
    EXPECT_EQ(ModPostMsgMalloc(nullptr, owner, text, sizeof(text)), -2);
    EXPECT_EQ(ModPostMsgMalloc(mod_, owner, nullptr, 4), -2);
}

// An urgent copy that cannot get a queue node is freed again: the pools are
// emptied and the heap refuses the node (a leak would show at exit).
TEST_F(Module, ACopyThatCannotBeQueuedIsFreed)
{
    std::vector<void *> taken;
    i32 err = 0;
    while (void *block = MallocFromSysMemPool(sizeof(msg_node_s), &err)) {
        taken.push_back(block);
    }
    std::vector<char> big(300, 'x');
    vexo_test::failing_heap_install(1);
    const i32 rc = ModPostInstancyMsgMalloc(mod_, rec_, big.data(), static_cast<u32>(big.size()));
    vexo_test::failing_heap_uninstall();
    for (void *block : taken) {
        Free(block);
    }
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(queued(), 0u);
}

void release_own_module(msg_entry_s *msg)
{
    auto *mod = static_cast<module_s *>(msg->pMsgData);
    g_journal->add(ReleaseModule(mod) == 0 ? "released" : "failed");
}

// The loop that asked for its own release finishes its callback over a
// queue that is still there and frees it as it leaves.
TEST_F(Module, ReleaseFromTheModulesOwnThread)
{
    msg_id self = INVALID_MSG_ID;
    ASSERT_EQ(ModuleRegisterMsgCb(mod_, release_own_module, &self), 0);
    ASSERT_EQ(ModulePostMessage(mod_, self, mod_, sizeof(mod_)), 0);
    mod_ = nullptr;
    EXPECT_TRUE(vexo_test::wait_until([&] { return journal_.get() == Seen{"released"}; }));
}

// A release that gives up waiting for a long callback leaves the free to
// the loop.
TEST_F(Module, ReleaseWhileACallbackRunsLongerThanTheWait)
{
    block();
    ASSERT_EQ(ModulePostMessage(mod_, rec_, A, 2), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReleaseModule(mod_), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    mod_ = nullptr;
    gate_.open();
    EXPECT_TRUE(vexo_test::wait_until([] { return vexo_test::count_threads_named("exec_mod") == 0; }));
    EXPECT_EQ(journal_.get(), Seen());
}

TEST(MsgQueue, SlotsAreReusedLowestFirstAndTheTableGrowsByFour)
{
    msg_queue_s *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    msg_id id = INVALID_MSG_ID;
    ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(UnregisterMsgCb(q, 3), 0);
    EXPECT_EQ(UnregisterMsgCb(q, 4), -2);
    for (msg_id want = 1; want <= 4; ++want) {
        ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
        EXPECT_EQ(id, want);
    }
    EXPECT_EQ(UnregisterMsgCb(q, 7), 0);
    EXPECT_EQ(UnregisterMsgCb(q, 8), -2);
    ASSERT_EQ(UnregisterMsgCb(q, 1), 0);
    ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
    EXPECT_EQ(id, 1);

    // Inspection of a queue nobody loops over.
    ASSERT_EQ(PostMessage(q, 2, A, 2), 0);
    ASSERT_EQ(PostInstancyMsg(q, 3, B, 2), 0);
    msg_node_s *node = nullptr;
    ASSERT_EQ(GetFirstMsgFromQueue(q, &node), 0);
    EXPECT_EQ(node->msg.pMsgData, B);
    ASSERT_EQ(GetMsgNodeFromQueue(q, 2, &node), 0);
    EXPECT_EQ(node->msg.msgDataLen, 2u);
    EXPECT_EQ(GetMsgNodeFromQueue(q, 4, &node), OPRT_MSG_NOT_FOUND);
    ASSERT_EQ(WaitMessage(q, &node), 0);
    EXPECT_EQ(node->msg.msgID, 3);
    ASSERT_EQ(DelAndFreeMsgNodeFromQueue(q, node), 0);
    u32 n = 0;
    ASSERT_EQ(GetMsgNodeNum(q, &n), 0);
    EXPECT_EQ(n, 1u);

    // No loop ever ran: the release waits its 100 ms, then frees it all.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReleaseMsgQue(q), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

// The fifth registration needs a table of 8 slots; without memory it fails
// with -3 and the four registered slots stay as they were.
TEST(MsgQueue, AFailedTableGrowthKeepsTheTable)
{
    msg_queue_s *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    msg_id id = INVALID_MSG_ID;
    for (msg_id want = 0; want < 4; ++want) {
        ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
        ASSERT_EQ(id, want);
    }
    std::vector<void *> taken;
    i32 err = 0;
    while (void *block = MallocFromSysMemPool(8 * sizeof(msg_cb), &err)) {
        taken.push_back(block);
    }
    vexo_test::failing_heap_install(0);
    id = INVALID_MSG_ID;
    const i32 rc = RegisterMsgCb(q, record, &id);
    vexo_test::failing_heap_uninstall();
    for (void *block : taken) {
        Free(block);
    }
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(id, INVALID_MSG_ID);
    // No slot was lost or added: unregistering 3 frees the only free slot.
    ASSERT_EQ(UnregisterMsgCb(q, 3), 0);
    ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(UnregisterMsgCb(q, 4), -2);
    ASSERT_EQ(RegisterMsgCb(q, record, &id), 0);
    EXPECT_EQ(id, 4);
    EXPECT_EQ(ReleaseMsgQue(q), 0);
}

TEST(MsgQueue, ErrorCodes)
{
    msg_queue_s *q = nullptr;
    ASSERT_EQ(CreateMsgQueAndInit(&q), 0);
    msg_id id = 0;
    msg_node_s *node = nullptr;
    u32 n = 0;
    EXPECT_EQ(CreateMsgQueAndInit(nullptr), -2);
    EXPECT_EQ(PostMessage(nullptr, 0, nullptr, 0), -2);
    EXPECT_EQ(PostInstancyMsg(nullptr, 0, nullptr, 0), -2);
    EXPECT_EQ(RegisterMsgCb(q, nullptr, &id), -2);
    EXPECT_EQ(RegisterMsgCb(q, record, nullptr), -2);
    EXPECT_EQ(UnregisterMsgCb(nullptr, 0), -2);
    EXPECT_EQ(GetFirstMsgFromQueue(q, &node), OPRT_MSG_LIST_EMPTY);
    EXPECT_EQ(GetFirstMsgFromQueue(q, nullptr), -2);
    EXPECT_EQ(GetMsgNodeNum(nullptr, &n), -2);
    EXPECT_EQ(DelAndFreeMsgNodeFromQueue(q, nullptr), -2);
    EXPECT_EQ(ReleaseMsgQue(nullptr), -2);
    EXPECT_EQ(CreateModuleAndStart(nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(ReleaseModule(nullptr), -2);
    EXPECT_EQ(ModuleRegisterMsgCb(nullptr, record, &id), -2);
    EXPECT_EQ(ModulePostMessage(nullptr, 0, nullptr, 0), -2);
    EXPECT_EQ(ModuleGetMsgNodeNum(nullptr, &n), -2);
    EXPECT_EQ(ReleaseMsgQue(q), 0);
}

}  // namespace
