// Test access to k7NetworkHTTP's protected fields and operations, and a switch that makes the
// next few nothrow allocations of the program fail (the internet layer's handles are made with
// them), to reach the paths where the platform cannot open a session.
#pragma once
#include <atomic>
#include <new>

#include "k7Network/k7NetworkHTTP.h"

namespace k7test {

struct HttpProbe : k7NetworkHTTP {
    using k7NetworkHTTP::_CheckType;
    using k7NetworkHTTP::_ConnectGET;
    using k7NetworkHTTP::_ConnectPOST;
    using k7NetworkHTTP::_ConnectPUT;
    using k7NetworkHTTP::m_ArgList;
    using k7NetworkHTTP::m_Arguments;
    using k7NetworkHTTP::m_dwRequestFlags;
    using k7NetworkHTTP::m_hConnect;
    using k7NetworkHTTP::m_hFile;
    using k7NetworkHTTP::m_hInternet;
    using k7NetworkHTTP::m_hRequest;
    using k7NetworkHTTP::m_nArgumentCount;
    using k7NetworkHTTP::m_nPort;
    using k7NetworkHTTP::m_nReadBufSize;
    using k7NetworkHTTP::m_nReloadCount;
    using k7NetworkHTTP::m_nRestartCount;
    using k7NetworkHTTP::m_nSentSize;
    using k7NetworkHTTP::m_nState;
    using k7NetworkHTTP::m_pReadBuf;
    using k7NetworkHTTP::m_szAgent;
    using k7NetworkHTTP::m_szHostName;
    using k7NetworkHTTP::m_szLocalPath;
    using k7NetworkHTTP::m_szPath;
    using k7NetworkHTTP::m_szPostData;
    using k7NetworkHTTP::m_szScheme;
    using k7NetworkHTTP::m_szURL;

    bool NoHandles() const { return !m_hInternet && !m_hConnect && !m_hRequest && !m_hFile; }
};

// While positive, each nothrow allocation fails and counts it down. Defined by the test program
// that replaces operator new(size_t, nothrow_t) with K7_TEST_FAILING_NOTHROW_NEW.
extern std::atomic<int> g_FailNextNothrowNews;

}  // namespace k7test

// Put once in a test program: its nothrow allocations can then be made to fail.
#define K7_TEST_FAILING_NOTHROW_NEW                                                    \
    std::atomic<int> k7test::g_FailNextNothrowNews{0};                                 \
    void* operator new(std::size_t size, const std::nothrow_t&) noexcept {             \
        int left = k7test::g_FailNextNothrowNews.load();                               \
        while (left > 0 && !k7test::g_FailNextNothrowNews.compare_exchange_weak(left, left - 1)) { \
        }                                                                              \
        if (left > 0)                                                                  \
            return nullptr;                                                            \
        try {                                                                          \
            return ::operator new(size);                                               \
        } catch (...) {                                                                \
            return nullptr;                                                            \
        }                                                                              \
    }
