// k7NetworkErrorText: a short English text for every code the library reports.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "k7Network/k7Network.h"
#include "sys/os/k7sysError.h"

namespace {

// Checks the text lookup in its three numberings: the library's own codes, system errno values
// chosen by K7_CODE_SYSTEM, and SQLSTATE strings chosen by passing text instead of a number. Most
// tests walk a table of inputs and expected texts. A code without an entry gets a text that
// contains the code itself, and the last test checks that such a text survives a lookup on another
// thread.
TEST(ErrorText, LibraryCodes) {
    struct Case {
        int code;
        const char* expect;
    } cases[] = {
        {0, "no error"},
        {10048, "address already in use"},
        {10054, "the connection was reset by the peer"},
        {10060, "the connection timed out"},
        {10061, "the connection was refused"},
        {10038, "not a socket (or a closed one)"},
        {12002, "the server did not answer in time"},
        {12015, "the server refused the user name or password"},
        {12029, "the connection was refused or the server cannot be reached"},
        {12152, "the server's response is not valid"},
        {2, "file not found"},
        {995, "the operation was aborted"},
        {-6, "writing the local file failed"},
        {100, "no more data"},
        {12345, "unknown error 12345"},
        {-77, "unknown error -77"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(k7NetworkErrorText(c.code), c.expect) << c.code;
}

TEST(ErrorText, SystemErrnoIsTheSystemsOwnText) {
    struct Case {
        int err;
        // Held as a string because strerror may reuse its buffer on the next call, which would
        // change the earlier rows.
        std::string expect;
    } cases[] = {
        {ECONNREFUSED, std::strerror(ECONNREFUSED)},
        {EADDRINUSE, std::strerror(EADDRINUSE)},
        {0, "no error"},
        {4000, "unknown system error 4000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(k7NetworkErrorText(c.err, K7_CODE_SYSTEM), c.expect) << c.err;
    // The same number means something else in the library's numbering (5: EIO, access denied).
    EXPECT_STRNE(k7NetworkErrorText(5, K7_CODE_SYSTEM), k7NetworkErrorText(5));
}

TEST(ErrorText, SqlStates) {
    struct Case {
        const char* state;
        const char* expect;
    } cases[] = {
        {"08001", "cannot connect to the data source"},
        {"42S02", "the table or view does not exist"},
        {"IM002", "data source not found and no default driver"},
        {"08999", "connection failure"},  // known class, unknown subclass
        {"23505", "integrity constraint violation"},
        {"ZZ999", "unknown SQLSTATE ZZ999"},
        {"0800", "not an SQLSTATE"},
        {"08001x", "not an SQLSTATE"},
        {"08 01", "not an SQLSTATE"},
        {nullptr, "not an SQLSTATE"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(k7NetworkErrorText(c.state), c.expect) << (c.state ? c.state : "null");
}

// Every socket code the platform layer maps an errno to has a text of its own.
TEST(ErrorText, EveryMappedSocketCodeIsKnown) {
    // Covers errno 1 to 133, the span of Linux's usual numbering. Searching backwards from
    // position 0 can match only at the start, so npos means the text does not begin with
    // "unknown".
    for (int err = 1; err < 134; ++err) {
        int code = k7sys::WsaErrorFromErrno(err);
        EXPECT_EQ(std::string(k7NetworkErrorText(code)).rfind("unknown", 0), std::string::npos)
            << "errno " << err << " -> " << code;
    }
}

TEST(ErrorText, UnknownTextsArePerThread) {
    // The pointer is kept across the other thread's lookup. With one buffer for all threads it
    // would read "unknown error 22222" after the join.
    const char* mine = k7NetworkErrorText(11111);
    std::thread other([] { EXPECT_STREQ(k7NetworkErrorText(22222), "unknown error 22222"); });
    other.join();
    EXPECT_STREQ(mine, "unknown error 11111");
}

}  // namespace
