// k7NetworkStatementWatch: ends ODBC statements that run past their bound, for drivers that do
// not keep SQL_ATTR_QUERY_TIMEOUT themselves (SQLite's) and for servers that stop answering.
//
// One thread for the whole process, started with the first armed statement, sleeps until the
// earliest deadline. A statement is watched between Arm and Disarm (both on the thread that runs
// it). At its deadline a statement of a connection without a known socket is cancelled
// (SQLCancel, which a local driver honours at once). A statement of a connection with a known
// socket is left to the server's own time-out (the driver sets it from SQL_ATTR_QUERY_TIMEOUT);
// when it still runs kGraceMs later, the server is silent and the socket is shut down, so the
// driver's read returns and the statement fails (the connection is then dead: ReConnect).
// Disarm waits while the watch is cancelling that statement, so a cancel never reaches a
// statement that has moved on.
#pragma once
#include <cstdint>

// The socket a connection's driver talks to its server over: its descriptor and, to tell it
// from a later socket with the same number, its inode. fd -1: none known.
struct k7NetworkDriverSocket {
    int fd = -1;
    uint64_t inode = 0;
};

class k7NetworkStatementWatch {
public:
    static constexpr uint32_t kGraceMs = 1000;

    static k7NetworkStatementWatch& Get();

    // Watches hStmt from now for boundMs; returns the ticket for Disarm (0 when boundMs is 0).
    uint64_t Arm(void* hStmt, k7NetworkDriverSocket socket, uint32_t boundMs);
    // Ends the watch of ticket; returns once no cancel of it is under way.
    void Disarm(uint64_t ticket);

    // The process's TCP socket from localPort to a peer's peerPort (as the server saw the
    // connection); fd -1 when there is none.
    static k7NetworkDriverSocket FindSocket(int localPort, int peerPort);

private:
    k7NetworkStatementWatch() = default;
    struct State;
    static State& Shared();
    static void Run();
};
