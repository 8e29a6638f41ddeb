// k7NetworkSessionManager: the round-robin pool, connect, disconnect and the count. Sessions are
// attached without a socket (all-ones), which the session accepts as a connection of its own.
#include <gtest/gtest.h>

#include <vector>

#include "k7Network/k7Network.h"

namespace {

// Notes the flag each disconnect passes on, then lets the base class do the real teardown. A
// lastFlag of -1 means OnDestroy was not called.
class FlagSession : public k7NetworkSession {
public:
    int lastFlag = -1;
    int OnDestroy(int flag) override {
        lastFlag = flag;
        return k7NetworkSession::OnDestroy(flag);
    }
};

// The list and the manager refer to the sessions by address, so the vector is sized once and must
// not grow. Being declared first, it is also destroyed last.
struct Pool {
    std::vector<FlagSession> sessions;
    k7List list;
    k7NetworkSessionManager manager;
    explicit Pool(int n) : sessions(n) {
        for (FlagSession& s : sessions)
            list.Add(&s);
        EXPECT_EQ(manager.OnCreate(&list), 1);
    }
    // The result is the address of the lent session as an integer, or 0 when none is free; Key
    // gives the matching value for a position.
    uintptr_t Connect() {
        k7SockAddrIn peer{};
        return manager.ConnectSession(K7_INVALID_SOCKET, &peer);
    }
    uintptr_t Key(int i) { return reinterpret_cast<uintptr_t>(&sessions[i]); }
};

}  // namespace

TEST(ServerSessionManager, PoolPositionsAndAnEmptyCount) {
    Pool pool(3);
    EXPECT_EQ(pool.manager.GetSessionCount(), 0);
    EXPECT_EQ(pool.manager.m_nMaxSession, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool.sessions[i].m_nSessionIndex, i);
}

TEST(ServerSessionManager, RoundRobin) {
    Pool pool(3);
    EXPECT_EQ(pool.Connect(), pool.Key(0));
    EXPECT_EQ(pool.Connect(), pool.Key(1));
    EXPECT_EQ(pool.Connect(), pool.Key(2));
    // Three connects moved the cursor 0, 1, 2 and back to 0.
    EXPECT_EQ(pool.manager.m_nFindIndex, 0);
    EXPECT_EQ(pool.manager.GetSessionCount(), 3);
    pool.manager.DisConnectSession(&pool.sessions[1], 0);
    EXPECT_EQ(pool.sessions[1].lastFlag, 0);
    EXPECT_EQ(pool.manager.GetSessionCount(), 2);
    EXPECT_EQ(pool.Connect(), pool.Key(1));  // position 0 is probed and passed over
    // The cursor rests one past the session just lent, not one past where the search began.
    EXPECT_EQ(pool.manager.m_nFindIndex, 2);
}

TEST(ServerSessionManager, NoFreeSession) {
    Pool pool(2);
    pool.Connect();
    pool.Connect();
    int cursor = pool.manager.m_nFindIndex;
    EXPECT_EQ(pool.Connect(), 0u);
    EXPECT_EQ(pool.manager.GetSessionCount(), 2);
    // A search that finds every session busy leaves the cursor where it was. A pool of no sessions
    // also answers 0.
    EXPECT_EQ(pool.manager.m_nFindIndex, cursor);
    Pool empty(0);
    EXPECT_EQ(empty.Connect(), 0u);
}

TEST(ServerSessionManager, DisconnectingTwiceCountsOnce) {
    Pool pool(2);
    pool.Connect();
    pool.manager.DisConnectSession(&pool.sessions[0], 0);
    // Reset so that a second OnDestroy call would show up as 0.
    pool.sessions[0].lastFlag = -1;
    pool.manager.DisConnectSession(&pool.sessions[0], 0);
    EXPECT_EQ(pool.sessions[0].lastFlag, -1);  // not active: left alone
    EXPECT_EQ(pool.manager.GetSessionCount(), 0);
    // A null session is accepted and ignored.
    pool.manager.DisConnectSession(nullptr, 0);
}

TEST(ServerSessionManager, DisconnectAllUsesFlagOne) {
    Pool pool(3);
    pool.Connect();
    pool.Connect();
    pool.manager.DisConnectAllSession();
    EXPECT_EQ(pool.manager.GetSessionCount(), 0);
    EXPECT_EQ(pool.sessions[0].lastFlag, 1);
    EXPECT_EQ(pool.sessions[1].lastFlag, 1);
    // The third session was never connected, so it is skipped.
    EXPECT_EQ(pool.sessions[2].lastFlag, -1);
}

TEST(ServerSessionManager, EmptiedPoolFindsNothingAndACopyHasItsOwn) {
    Pool pool(2);
    k7NetworkSessionManager copy(pool.manager);
    // The copy starts without a session table of its own, so destroying it cannot release the
    // table that the original still uses.
    EXPECT_EQ(copy.m_ppSession, nullptr);
    EXPECT_EQ(copy.OnDestroy(), 1);  // frees nothing of the original
    EXPECT_EQ(pool.manager.OnDestroy(), 1);
    EXPECT_EQ(pool.manager.m_ppSession, nullptr);
    // With its table gone, the manager lends nothing, though the sessions themselves still exist
    // and are free.
    EXPECT_EQ(pool.Connect(), 0u);
    EXPECT_EQ(pool.sessions[0].GetIsActive(), 0);
}
