// k7NetworkCompletionHandler and k7NetworkIocpWorker: the port, the named workers, the table.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "k7Network/k7Network.h"
#include "k7TestSupport.h"

// The index given to each worker is also its slot in m_ppWorkingSession, so worker 2 of the three
// is "WorkIOCP2" and owns slot 2. The slots start null because no session has been claimed yet.
TEST(ServerCompletionHandler, WorkersAreNamedAndOwnTheirSlots) {
    k7NetworkRegisterMetas();
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler* handler = k7NetworkCompletionHandler::_NewObject();
    ASSERT_EQ(handler->OnCreate(3, &manager), 1);
    EXPECT_NE(handler->getWorkerIOCPHandle(), nullptr);
    EXPECT_EQ(handler->m_nWorkerCount, 3);
    const char* names[] = {"WorkIOCP0", "WorkIOCP1", "WorkIOCP2"};
    for (int i = 0; i < 3; ++i) {
        k7NetworkIocpWorker* worker = handler->m_ppIocpWorker[i];
        EXPECT_STREQ(worker->GetName(), names[i]);
        EXPECT_EQ(worker->m_nWorkerIndex, i);
        EXPECT_EQ(worker->m_hIOCP, handler->getWorkerIOCPHandle());
        EXPECT_EQ(worker->m_pSessionManager, &manager);
        EXPECT_EQ(worker->m_pCompletionHandler, handler);
        EXPECT_TRUE(worker->IsRunning());
        EXPECT_EQ(handler->m_ppWorkingSession[i], nullptr);
    }
    EXPECT_EQ(handler->OnDestroy(), 1);  // stops and joins the workers
    EXPECT_EQ(handler->m_ppIocpWorker, nullptr);
    EXPECT_EQ(handler->m_ppWorkingSession, nullptr);
    // A repeated OnDestroy still returns 1, with both tables already null, so a host may call it
    // twice before Release.
    EXPECT_EQ(handler->OnDestroy(), 1);
    handler->Release();
}

// A claim returns 1 only while no slot holds the session, which keeps two workers from handling
// one session at the same time.
TEST(ServerCompletionHandler, ClaimsInTheWorkingTable) {
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(2, &manager), 1);
    k7NetworkSession a, b;
    EXPECT_EQ(handler.AddWorkingSession(&a, 0), 1);
    EXPECT_EQ(handler.AddWorkingSession(&a, 1), 0);  // slot 0 holds it
    // The refused claim must leave slot 1 empty, since b takes it next.
    EXPECT_EQ(handler.m_ppWorkingSession[1], nullptr);
    EXPECT_EQ(handler.AddWorkingSession(&a, 0), 0);  // its own slot holds it too
    EXPECT_EQ(handler.AddWorkingSession(&b, 1), 1);
    // Removal goes by slot, not by session; once slot 0 is empty, a can be claimed again.
    handler.RemoveWorkingSession(0);
    EXPECT_EQ(handler.AddWorkingSession(&a, 0), 1);
    // The sessions are destroyed before the handler, so both slots are emptied first and the table
    // keeps no pointer to a dead session.
    handler.RemoveWorkingSession(0);
    handler.RemoveWorkingSession(1);
}

// Workers claiming one session at the same moment, round after round: exactly one claim wins each
// round (never two holders, never all refused, which would drop every completion of the round).
// The workers spin on a shared gate so that their claims overlap.
TEST(ServerCompletionHandler, ClaimsThatMeetHaveExactlyOneWinner) {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 200000;
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(kWorkers, &manager), 1);
    k7NetworkSession session;
    std::atomic<int> arrived{0};
    std::atomic<int> gate{0};  // the round the workers may claim in
    std::atomic<int> winners{0};
    int badRounds = 0;  // written by the last to arrive, read after the joins
    auto passGate = [&](int next) {
        if (arrived.fetch_add(1) + 1 == kWorkers) {
            arrived.store(0);
            gate.store(next);
        } else {
            while (gate.load() < next)
                std::this_thread::yield();
        }
    };
    std::vector<std::thread> workers;
    for (int slot = 0; slot < kWorkers; ++slot)
        workers.emplace_back([&, slot] {
            for (int round = 0; round < kRounds; ++round) {
                passGate(2 * round + 1);
                const bool won = handler.AddWorkingSession(&session, slot) == 1;
                if (won)
                    winners.fetch_add(1);
                passGate(2 * round + 2);
                if (won)
                    handler.RemoveWorkingSession(slot);
                if (slot == 0 && winners.exchange(0) != 1)
                    ++badRounds;
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(badRounds, 0);
    for (int slot = 0; slot < kWorkers; ++slot)
        EXPECT_EQ(handler.m_ppWorkingSession[slot], nullptr);
}

TEST(ServerCompletionHandler, ACopyStartsWithoutPortOrWorkers) {
    k7NetworkSessionManager manager;
    k7NetworkCompletionHandler handler;
    ASSERT_EQ(handler.OnCreate(1, &manager), 1);
    {
        k7NetworkCompletionHandler copy(handler);
        EXPECT_EQ(copy.getWorkerIOCPHandle(), nullptr);
        EXPECT_EQ(copy.m_ppIocpWorker, nullptr);
    }  // the copy's end stops nothing of the original
    EXPECT_TRUE(handler.m_ppIocpWorker[0]->IsRunning());
}
