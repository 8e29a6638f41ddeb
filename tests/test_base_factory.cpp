// Class metadata and the factory family: references, concrete classes by type, pools, binding,
// registration, and what happens when a constructor throws.
#include <gtest/gtest.h>

#include <utility>

#include <stdexcept>

#include "k7Base/k7BaseDx.h"
#include "k7Network/k7Network.h"

namespace {

// A host's own session kind, made by the library's factories once set as concrete class.
class HostSession : public k7NetworkSession {
public:
    // Counts constructor runs over the whole process, so a test that checks an exact number has to
    // set it to zero first.
    static int s_nConstructed;
    HostSession() { ++s_nConstructed; }
    K7_DECLARE_FACTORY(HostSession)
};
int HostSession::s_nConstructed = 0;
K7_DEFINE_META(HostSession, "k7NetworkSession")

class OtherSession : public k7NetworkSession {
public:
    K7_DECLARE_FACTORY(OtherSession)
};
K7_DEFINE_META(OtherSession, "k7NetworkSession")

class Throwing : public k7ElementBase {
public:
    // Read at each construction. The test that sets it must clear it again before it builds an
    // object it means to keep.
    static bool s_bThrow;
    Throwing() {
        if (s_bThrow)
            throw std::runtime_error("constructor failed");
    }
    K7_DECLARE_FACTORY(Throwing)
};
bool Throwing::s_bThrow = false;
K7_DEFINE_META(Throwing, "k7ElementBase")

TEST(Factory, NewObjectHoldsOneReferenceAndRefVariantNone) {
    // The caller owns the one reference, so a single Release brings the count to 0 and the pointer
    // must not be used afterwards.
    k7NetworkPacket* held = k7NetworkPacket::_NewObject();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->GetRefCount(), 1);
    EXPECT_EQ(held->GetMeta(), k7NetworkPacket::GetClassMeta());
    EXPECT_EQ(held->Release(), 0);

    k7NetworkPacket* bare = k7NetworkPacket::_NewObjectRef();
    EXPECT_EQ(bare->GetRefCount(), 0);
    // The count starts at 0 here, so a reference must be taken before the first Release: 0, 1, 2,
    // then back to 1 and 0.
    bare->AddRef();
    EXPECT_EQ(bare->AddRef(), 2);
    EXPECT_EQ(bare->Release(), 1);
    EXPECT_EQ(bare->Release(), 0);
}

TEST(Factory, MetadataDescribesEachClass) {
    struct Row {
        k7ClassMeta* meta;
        const char* name;
        const char* base;
    } rows[] = {
        {k7NetworkAcceptor::GetClassMeta(), "k7NetworkAcceptor", "k7Thread"},
        {k7NetworkIocpWorker::GetClassMeta(), "k7NetworkIocpWorker", "k7Thread"},
        {k7NetworkPacket::GetClassMeta(), "k7NetworkPacket", "k7ElementBase"},
        {k7NetworkUDPSocket::GetClassMeta(), "k7NetworkUDPSocket", "k7ElementBase"},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(row.meta->GetClassName(), row.name);
        EXPECT_STREQ(row.meta->GetBaseClassName(), row.base);
    }
    EXPECT_EQ(k7NetworkPacket::GetClassMeta()->GetInstanceSize(), static_cast<int>(sizeof(k7NetworkPacket)));
    EXPECT_EQ(k7NetworkPacket::GetClassMeta(), k7NetworkPacket::s_pClassMetak7NetworkPacket);
}

TEST(Factory, ConcreteClassIsChosenByType) {
    HostSession::s_nConstructed = 0;
    // The setting lives in the class metadata and outlasts this test. It must be cleared at the
    // end, or later sessions from the factory would be of the host's kind.
    k7NetworkSession::SetConcreteClass(HostSession::GetClassMeta(), 2);
    k7NetworkSession* s2 = k7NetworkSession::_NewObjectByType(2);
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(s2->GetMeta(), HostSession::GetClassMeta());
    EXPECT_EQ(s2->GetRefCount(), 1);
    // A type without its own concrete class falls back to one that is set.
    k7NetworkSession* s0 = k7NetworkSession::_NewObject();
    EXPECT_EQ(s0->GetMeta(), HostSession::GetClassMeta());
    // Two, for s2 and s0: the fallback object ran HostSession's constructor as well.
    EXPECT_EQ(HostSession::s_nConstructed, 2);

    k7NetworkSession::SetConcreteClass(OtherSession::GetClassMeta(), 3);
    k7NetworkSession* s3 = k7NetworkSession::_NewObjectRefByType(3);
    EXPECT_EQ(s3->GetMeta(), OtherSession::GetClassMeta());
    EXPECT_EQ(s3->GetRefCount(), 0);

    s2->Release();
    s0->Release();
    // s3 came from the Ref variant with count 0, so it takes a reference first and the Release
    // after it drops the last one.
    s3->AddRef();
    s3->Release();
    // Both types must be cleared: while either is set, _NewObject could fall back to it and the
    // plain class would not be made.
    k7NetworkSession::SetConcreteClass(nullptr, 2);
    k7NetworkSession::SetConcreteClass(nullptr, 3);
    k7NetworkSession* plain = k7NetworkSession::_NewObject();
    EXPECT_EQ(plain->GetMeta(), k7NetworkSession::GetClassMeta());
    plain->Release();
}

TEST(Factory, PoolGivesMemoryAndTakesItBack) {
    k7MemoryPool pool(sizeof(k7NetworkPacket), 4, 2);
    k7NetworkPacket::GetClassMeta()->SetMemoryPool(&pool);
    k7NetworkPacket* a = k7NetworkPacket::_NewObject();
    k7NetworkPacket* b = k7NetworkPacket::_NewObject();
    k7NetworkPacket* c = k7NetworkPacket::_NewObject();  // the pool's limit is two
    // Detached before the asserts, since a failing ASSERT leaves the function and the metadata
    // would keep pointing to a destroyed local pool.
    k7NetworkPacket::GetClassMeta()->SetMemoryPool(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A full pool yields null; the factory does not turn to other memory.
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(a->__GetMemoryPool(), &pool);
    EXPECT_EQ(pool.GetUsedCount(), 2u);
    // The object remembers its own pool, so its block goes back there although the metadata no
    // longer names one.
    a->Release();
    b->Release();
    EXPECT_EQ(pool.GetUsedCount(), 0u);
}

TEST(Factory, BindConstructsInCallersMemoryWithoutPool) {
    alignas(16) static unsigned char memory[sizeof(k7NetworkPacket)];
    // Set only to show that binding ignores it: the bound object reports no pool.
    k7MemoryPool pool(sizeof(k7NetworkPacket));
    k7NetworkPacket::GetClassMeta()->SetMemoryPool(&pool);
    k7NetworkPacket* p = k7NetworkPacket::_BindObjectRef(memory);
    k7NetworkPacket::GetClassMeta()->SetMemoryPool(nullptr);
    ASSERT_EQ(static_cast<void*>(p), static_cast<void*>(memory));
    EXPECT_EQ(p->__GetMemoryPool(), nullptr);
    EXPECT_EQ(p->GetRefCount(), 0);
    EXPECT_EQ(p->GetPacketSize(), 4);
    // The memory is the test's own, so the object is ended by a direct destructor call instead of
    // Release. This also frees the buffer for the second binding below.
    p->~k7NetworkPacket();
    EXPECT_EQ(k7NetworkPacket::_BindObject(nullptr), nullptr);

    k7NetworkPacket* held = k7NetworkPacket::_BindObjectByType(memory, 5);
    EXPECT_EQ(held->GetRefCount(), 1);
    held->~k7NetworkPacket();
}

TEST(Factory, ThrowingConstructorReturnsMemoryAndPropagates) {
    Throwing::s_bThrow = true;
    // No pool is set yet, so this checks only that the exception passes through the factory; the
    // second attempt also checks the memory.
    EXPECT_THROW(Throwing::_NewObject(), std::runtime_error);
    k7MemoryPool pool(sizeof(Throwing));
    Throwing::GetClassMeta()->SetMemoryPool(&pool);
    EXPECT_THROW(Throwing::_NewObject(), std::runtime_error);
    // Zero shows that the block taken for the failed object went back to the pool.
    EXPECT_EQ(pool.GetUsedCount(), 0u);
    Throwing::GetClassMeta()->SetMemoryPool(nullptr);
    Throwing::s_bThrow = false;
    Throwing* ok = Throwing::_NewObject();
    ASSERT_NE(ok, nullptr);
    ok->Release();
}

TEST(Factory, RegistrationRunsOnceForTheClientSockets) {
    // The registry is the process's: a repeated run (--gtest_repeat) finds what the first left,
    // so what must not be registered yet is checked on the first run only.
    static bool s_bFirstRun = true;
    // exchange returns the old value and stores false, giving true on the first run and false on
    // each repeat.
    const bool firstRun = std::exchange(s_bFirstRun, false);
    if (firstRun) {
        EXPECT_EQ(k7ClassMeta::FindRegistered("k7NetworkPacket"), nullptr);
    }
    k7NetworkRegisterMetas();
    // The second call shows that repeating the registration is harmless: the lookups below still
    // find each class's own metadata.
    k7NetworkRegisterMetas();
    EXPECT_EQ(k7ClassMeta::FindRegistered("k7NetworkClientSocket"), k7NetworkClientSocket::GetClassMeta());
    EXPECT_EQ(k7ClassMeta::FindRegistered("k7NetworkClientSocket2"), k7NetworkClientSocket2::GetClassMeta());
    EXPECT_EQ(k7ClassMeta::FindRegistered("k7Thread"), k7Thread::GetClassMeta());
    if (firstRun) {
        EXPECT_EQ(k7ClassMeta::FindRegistered("k7NetworkPacket"), nullptr);  // not registered here
    }
    // This entry stays in the registry after the test, which is why the null checks above hold on
    // the first run only.
    k7NetworkPacket::RegisterMeta();
    EXPECT_EQ(k7ClassMeta::FindRegistered("k7NetworkPacket"), k7NetworkPacket::GetClassMeta());
}

}  // namespace
