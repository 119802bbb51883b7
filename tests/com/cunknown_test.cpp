// CUnknown: reference counting, identity, aggregation under an outer object, and the live
// object counter.
#include "platform/com/cunknown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A private interface with a private IID, implemented by the inner object.
constexpr IID IID_IProbe = {0x1b2c3d4e, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
struct IProbe : IUnknown {
    STDMETHOD_(int, Value)() PURE;

protected:
    // Protected and non-virtual: deleting through an interface pointer does not compile, so a
    // holder can end the object's life just through Release.
    ~IProbe() = default;
};

// Differs from IID_IProbe in the third field alone, so a comparison that stopped after the first
// two fields would confuse the two interfaces.
constexpr IID IID_IOther = {0x1b2c3d4e, 0x0001, 0x0003, {1, 2, 3, 4, 5, 6, 7, 8}};
struct IOther : IUnknown {
    STDMETHOD_(int, Other)() PURE;

protected:
    ~IOther() = default;
};

// IUnknown is inherited twice, once through IProbe and once through IOther. The two subobjects
// have different addresses, which is why the identity test below has something to prove.
class Inner : public CUnknown, public IProbe, public IOther {
public:
    // A null outer makes the object its own owner. The flag behind destroyed is written from the
    // destructor, so it has to outlive the object.
    explicit Inner(LPUNKNOWN outer, bool* destroyed = nullptr)
        : CUnknown(NAME("inner"), outer), m_destroyed(destroyed) {}
    ~Inner() override {
        if (m_destroyed != nullptr)
            *m_destroyed = true;
    }
    // Supplies the three IUnknown methods for both interfaces and forwards them to the owner,
    // while the NonDelegating set works on this object's own count.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The static_cast picks the subobject whose vtable matches the IID. Passing plain this
        // converted through void* would hand out the wrong table.
        if (IsEqualIID(riid, IID_IProbe))
            return GetInterface(static_cast<IProbe*>(this), ppv);
        if (IsEqualIID(riid, IID_IOther))
            return GetInterface(static_cast<IOther*>(this), ppv);
        // IID_IUnknown has to reach the base, which answers with the non-delegating unknown.
        // Returning an IProbe or IOther pointer here would break identity and aggregation.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(int) Value() override { return 7; }
    STDMETHODIMP_(int) Other() override { return 8; }
    LONG Count() const { return m_cRef.load(); }

private:
    bool* m_destroyed;
};

// An outer object that aggregates an Inner and records what reaches its own IUnknown.
class Outer final : public IUnknown {
public:
    // Members are initialised in declaration order, so Inner is built before queries and refs get
    // their values. A reference counted on the outer during that construction would be overwritten
    // by refs = 1.
    Outer() : m_inner(new Inner(this)) {
        m_innerUnknown = m_inner->NonDelegatingUnknown();
        // Takes the inner's own count from 0 to 1. This hold is on the non-delegating unknown, so
        // it does not count on the outer itself and makes no cycle.
        m_innerUnknown->AddRef();
    }
    // Drops the inner's own count from 1 to 0, which deletes it.
    ~Outer() { m_innerUnknown->Release(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        ++queries;
        // IUnknown must be answered here, because the identity of an aggregate is the outer's.
        // Forwarding it would expose the inner's non-delegating unknown to clients.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The interface found belongs to the inner, but its AddRef delegates, so a successful
        // query raises refs here and leaves the inner's count alone.
        return m_innerUnknown->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    // Counts without deleting, since the test keeps the outer on the stack.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

    Inner* m_inner;  // owned through m_innerUnknown
    IUnknown* m_innerUnknown;
    int queries = 0;
    int refs = 1;
};

TEST(CUnknown, StandaloneCountsAndDeletesItself) {
    // Checks are made against this starting value because the counter is shared by the whole
    // process.
    const LONG before = CBaseObject::ObjectsActive();
    bool destroyed = false;
    auto* inner = new Inner(nullptr, &destroyed);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    EXPECT_EQ(inner->GetOwner(), inner->NonDelegatingUnknown());

    IProbe* probe = nullptr;
    // A new object starts with a count of 0, and this query takes the first reference.
    ASSERT_EQ(inner->NonDelegatingQueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)),
              S_OK);
    EXPECT_EQ(inner->Count(), 1);
    EXPECT_EQ(probe->AddRef(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_EQ(probe->Value(), 7);
    EXPECT_EQ(probe->Release(), 0u);
    // The last release freed the object, so the check reads the local flag and touches neither
    // inner nor probe.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(CUnknown, IUnknownIsTheIdentityFromEveryInterface) {
    auto* inner = new Inner(nullptr);
    IProbe* probe = nullptr;
    IOther* other = nullptr;
    ASSERT_EQ(inner->NonDelegatingQueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)),
              S_OK);
    ASSERT_EQ(probe->QueryInterface(IID_IOther, reinterpret_cast<void**>(&other)), S_OK);

    IUnknown* fromProbe = nullptr;
    IUnknown* fromOther = nullptr;
    ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromProbe)), S_OK);
    ASSERT_EQ(other->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromOther)), S_OK);
    EXPECT_EQ(fromProbe, fromOther);
    EXPECT_EQ(fromProbe, inner->NonDelegatingUnknown());
    // One reference each for probe, other, fromProbe and fromOther, all on a single counter
    // whichever interface took them.
    EXPECT_EQ(inner->Count(), 4);

    // Starts non-null so that the check for nullptr proves the failed query wrote to it.
    void* none = inner;
    EXPECT_EQ(probe->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(inner->NonDelegatingQueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Three releases take the count from 4 to 1, which leaves the one below to reach 0. The cast
    // gives the list a single element type.
    for (IUnknown* p : {fromOther, fromProbe, static_cast<IUnknown*>(other)})
        p->Release();
    EXPECT_EQ(probe->Release(), 0u);
}

TEST(CUnknown, AggregatedCallsLandOnTheOuterUnknown) {
    const LONG before = CBaseObject::ObjectsActive();
    {
        Outer outer;
        Inner* inner = outer.m_inner;
        EXPECT_EQ(inner->GetOwner(), &outer);
        EXPECT_EQ(inner->Count(), 1);  // the outer's hold on the non-delegating unknown

        IProbe* probe = nullptr;
        ASSERT_EQ(outer.QueryInterface(IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
        EXPECT_EQ(outer.refs, 2) << "the inner's interface counts on the outer";
        EXPECT_EQ(inner->Count(), 1);

        probe->AddRef();
        EXPECT_EQ(outer.refs, 3);
        probe->Release();
        EXPECT_EQ(outer.refs, 2);

        // A query made on the inner's interface has to travel to the outer, so exactly one more
        // query is expected there.
        const int queriesBefore = outer.queries;
        IUnknown* identity = nullptr;
        ASSERT_EQ(probe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        EXPECT_EQ(outer.queries, queriesBefore + 1);
        // The identity query raised refs from 2 to 3, and this brings it back to 2.
        identity->Release();

        probe->Release();
        EXPECT_EQ(outer.refs, 1);
        EXPECT_EQ(inner->Count(), 1);
        // Outer does not derive from CBaseObject, so the inner is the one object added to the
        // counter.
        EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    }
    EXPECT_EQ(CBaseObject::ObjectsActive(), before) << "the outer's release deletes the inner";
}

// A destructor that takes and drops a reference to its own object must not delete it again.
class SelfReferencingOnDestroy : public CUnknown {
public:
    SelfReferencingOnDestroy() : CUnknown(NAME("self"), nullptr) {}
    ~SelfReferencingOnDestroy() override {
        // If the count stood at 0 here, this pair would take it to 1 and back to 0, and the
        // release would start a second delete. The base's release has to rule that out before it
        // runs the destructor.
        NonDelegatingAddRef();
        NonDelegatingRelease();
    }
};

TEST(CUnknown, ReferencesTakenWhileDestroyingDoNotDeleteTwice) {
    const LONG before = CBaseObject::ObjectsActive();
    auto* object = new SelfReferencingOnDestroy;
    object->NonDelegatingAddRef();
    EXPECT_EQ(object->NonDelegatingRelease(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(CUnknown, CountsStayExactAcrossThreads) {
    constexpr int kThreads = 8;
    const LONG before = CBaseObject::ObjectsActive();
    auto* shared = new Inner(nullptr);
    // Holding one reference for the whole test keeps the threads' pairs from reaching 0 and
    // deleting the shared object under each other.
    shared->NonDelegatingAddRef();
    // Sized before the threads start, so each thread writes its own slot and the vector does not
    // reallocate.
    std::vector<Inner*> created(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([shared, &created, t] {
            // Eight threads make 160000 pairs in all. One lost update would leave the final count
            // off 1.
            for (int i = 0; i < 20000; ++i) {
                shared->NonDelegatingAddRef();
                shared->NonDelegatingRelease();
            }
            // Construction inside the threads puts the live object counter under the same
            // contention.
            created[t] = new Inner(nullptr);
            created[t]->NonDelegatingAddRef();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(shared->Count(), 1);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1 + kThreads);
    for (Inner* p : created)
        p->NonDelegatingRelease();
    shared->NonDelegatingRelease();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

}  // namespace
