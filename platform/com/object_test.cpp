/*
 * Tests Object and ObjectIn through one class, Thing. Thing lists a three-level interface chain,
 * an unrelated interface and weak-reference support, and counts itself in CountingModule. Most
 * tests create Thing with its one creation reference through `adopt`. They then check query
 * answers, reference counts through `count_of`, deletion through the `gone` flag, and the module's
 * live count in `g_live`. Two tests run threads, to check counting and weak resolution under
 * concurrency.
 */
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace com {
namespace {

// A chain IBottom → IMiddle (no identifier of its own, as some device children) → ITop, and
// an unrelated ISide.
inline constexpr IID kBottomIid{0x1, 0x2, 0x3, {1, 1, 1, 1, 1, 1, 1, 1}};
inline constexpr IID kTopIid{0x1, 0x2, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};
inline constexpr IID kSideIid{0x1, 0x2, 0x3, {4, 4, 4, 4, 4, 4, 4, 4}};
// No interface carries this identifier, so every query for it must fail.
inline constexpr IID kUnknownIid{0x1, 0x2, 0x3, {9, 9, 9, 9, 9, 9, 9, 9}};

class IBottom : public IUnknown {
 public:
  static constexpr const IID& kIid = kBottomIid;
  virtual int bottom() = 0;

 protected:
  ~IBottom() = default;
};

// Declares no `kIid`, so `iid_of<IMiddle>` finds IBottom's through inheritance. Its
// `BaseInterface` keeps the chain walk going down to IBottom.
class IMiddle : public IBottom {
 public:
  using BaseInterface = IBottom;
  virtual int middle() = 0;

 protected:
  ~IMiddle() = default;
};

class ITop : public IMiddle {
 public:
  static constexpr const IID& kIid = kTopIid;
  using BaseInterface = IMiddle;
  virtual int top() = 0;

 protected:
  ~ITop() = default;
};

class ISide : public IUnknown {
 public:
  static constexpr const IID& kIid = kSideIid;
  virtual int side() = 0;

 protected:
  ~ISide() = default;
};

// Shared by every test in the process, so each test compares against a snapshot taken at its start
// rather than against zero.
std::atomic<int64_t> g_live{0};
struct CountingModule {
  static void object_made() { g_live.fetch_add(1); }
  static void object_gone() { g_live.fetch_sub(1); }
};

// Listing WeakReferenceSource makes ObjectIn link the weak link at construction and unlink it at
// the last release.
class Thing final : public ObjectIn<CountingModule, ITop, ISide, WeakReferenceSource<CountingModule>> {
 public:
  explicit Thing(bool* gone = nullptr) : gone_(gone) {}
  int bottom() override { return 1; }
  int middle() override { return 2; }
  int top() override { return 3; }
  int side() override { return 4; }
  // Read by `answer` on every query. Setting it makes ISide queries fail even though ISide is
  // listed.
  bool refuse_side = false;

 private:
  // Private, so only the last Release can delete a Thing.
  ~Thing() override {
    if (gone_ != nullptr) *gone_ = true;
  }
  HRESULT answer(REFIID iid, void* candidate, void** out) override {
    if (iid == ISide::kIid && refuse_side) candidate = nullptr;
    return Implements::answer(iid, candidate, out);
  }
  bool* gone_;
};

// AddRef followed by Release returns the count as it was: with one holder, AddRef gives 2 and
// Release gives 1. The two steps are not atomic together, so it is used only while no other thread
// holds references.
uint32_t count_of(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(ComObject, AnswersEachListedInterfaceAndWhatItExtendsWithOneIdentity) {
  auto thing = adopt(new Thing());
  struct Case {
    const IID* iid;
    void* expected;
  };
  // IUnknown is expected through ITop because ITop is the first listed interface.
  const Case cases[] = {
      {&IID_IUnknown, static_cast<IUnknown*>(static_cast<ITop*>(thing.Get()))},
      {&kTopIid, static_cast<ITop*>(thing.Get())},
      {&kBottomIid, static_cast<IBottom*>(thing.Get())},
      {&kSideIid, static_cast<ISide*>(thing.Get())},
      {&IID_IWeakReferenceSource, static_cast<IWeakReferenceSource*>(thing.Get())},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    ASSERT_EQ(thing->QueryInterface(*c.iid, &out), S_OK) << guid_text(*c.iid).text;
    EXPECT_EQ(out, c.expected) << guid_text(*c.iid).text;
    // Two references: the one from `adopt` plus the one the query added.
    EXPECT_EQ(count_of(thing->identity()), 2u) << "a query adds one reference";
    // Whatever interface the object is reached through, IUnknown is the same pointer.
    void* identity = nullptr;
    ASSERT_EQ(static_cast<IUnknown*>(out)->QueryInterface(IID_IUnknown, &identity), S_OK);
    EXPECT_EQ(identity, thing->identity());
    static_cast<IUnknown*>(identity)->Release();
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(count_of(thing->identity()), 1u);
  EXPECT_EQ(static_cast<ISide*>(thing.Get())->side(), 4);
  EXPECT_EQ(static_cast<IBottom*>(thing.Get())->bottom(), 1);
}

TEST(ComObject, RefusesWhatItDoesNotOfferWithoutTakingAReference) {
  auto thing = adopt(new Thing());
  // A non-null value, so the test sees that a refused query clears it.
  void* out = &out;
  EXPECT_EQ(thing->QueryInterface(kUnknownIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thing->QueryInterface(kTopIid, nullptr), E_POINTER);
  // A host written in C passes the identifier as a pointer, through the table of methods;
  // a null one is not read.
  using CQueryInterface = HRESULT(COM_CALL*)(IUnknown * self, const IID* iid, void** out);
  IUnknown* unknown = thing->identity();
  // Slot 0 of the method table is QueryInterface. Calling it this way passes the identifier as a
  // pointer, and a null pointer reaches `is_null_guid`.
  const CQueryInterface query = (*reinterpret_cast<CQueryInterface* const*>(unknown))[0];
  out = &out;
  EXPECT_EQ(query(unknown, nullptr, &out), E_POINTER);
  EXPECT_EQ(query(unknown, &kSideIid, &out), S_OK);
  static_cast<IUnknown*>(out)->Release();
  // An object may refuse one of its interfaces.
  thing->refuse_side = true;
  out = &out;
  EXPECT_EQ(thing->QueryInterface(kSideIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count_of(thing->identity()), 1u);
}

TEST(ComObject, CountsReferencesAndGoesAtTheLastRelease) {
  bool gone = false;
  const int64_t live = g_live.load();
  auto* thing = new Thing(&gone);
  EXPECT_EQ(g_live.load(), live + 1);
  // The count starts at 1, so this AddRef returns 2.
  EXPECT_EQ(thing->AddRef(), 2u);
  ISide* side = nullptr;
  ASSERT_EQ(thing->QueryInterface(&side), S_OK);
  // Three references were held (creation, AddRef, query), so this Release leaves 2.
  EXPECT_EQ(side->Release(), 2u);
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_FALSE(gone);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_TRUE(gone);
  EXPECT_EQ(g_live.load(), live);

  // From several threads at once: deleted once, when the last goes.
  gone = false;
  thing = new Thing(&gone);
  std::vector<std::thread> threads;
  // Each thread's reference is taken before the thread starts, so the count cannot reach 0 while
  // threads run; main keeps the creation reference until all have joined.
  for (int t = 0; t < 4; ++t) {
    thing->AddRef();
    threads.emplace_back([thing] {
      for (int i = 0; i < 1000; ++i) {
        thing->AddRef();
        thing->Release();
      }
      thing->Release();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(gone);
  thing->Release();
  EXPECT_TRUE(gone);
}

TEST(ComObject, WeakReferenceResolvesWhileTheObjectLivesAndNullAfter) {
  const int64_t live = g_live.load();
  bool gone = false;
  auto thing = adopt(new Thing(&gone));
  ComPtr<IWeakReference> weak;
  {
    ComPtr<IWeakReferenceSource> source;
    ASSERT_EQ(thing.As(&source), S_OK);
    EXPECT_EQ(source->GetWeakReference(nullptr), E_POINTER);
    ASSERT_EQ(source->GetWeakReference(weak.GetAddressOf()), S_OK);
  }
  // Thing and the WeakReference object are both counted in CountingModule.
  EXPECT_EQ(g_live.load(), live + 2) << "the weak reference counts in the module too";
  EXPECT_EQ(count_of(thing->identity()), 1u) << "a weak reference holds no reference";

  IInspectable* resolved = nullptr;
  ASSERT_EQ(weak->Resolve(kSideIid, &resolved), S_OK);
  EXPECT_EQ(static_cast<void*>(resolved), static_cast<ISide*>(thing.Get()));
  reinterpret_cast<ISide*>(resolved)->Release();
  // A failed query after resolving still drops the temporary reference that Resolve took.
  EXPECT_EQ(weak->Resolve(kUnknownIid, &resolved), E_NOINTERFACE);

  thing.Reset();
  EXPECT_TRUE(gone);
  // A non-null value, so the test sees that Resolve clears the output after the object has gone.
  resolved = reinterpret_cast<IInspectable*>(&resolved);
  ASSERT_EQ(weak->Resolve(kSideIid, &resolved), S_OK);
  EXPECT_EQ(resolved, nullptr);
  // Dropping the last reference to the WeakReference deletes it, which brings the live count back
  // to the snapshot.
  weak.Reset();
  EXPECT_EQ(g_live.load(), live);
}

TEST(ComObject, WeakReferenceRacingTheLastReleaseNeverRevivesTheObject) {
  // Repeated so that the last release meets the resolver at varied points.
  for (int round = 0; round < 20; ++round) {
    bool gone = false;
    auto* thing = new Thing(&gone);
    ComPtr<IWeakReference> weak;
    ASSERT_EQ(static_cast<IWeakReferenceSource*>(thing)->GetWeakReference(weak.GetAddressOf()), S_OK);
    std::atomic<bool> resolved_null{false};
    std::thread resolver([&] {
      while (!resolved_null.load()) {
        IInspectable* object = nullptr;
        // Any result other than S_OK ends the thread with `resolved_null` still false, which the
        // check after the join reports.
        if (weak->Resolve(kTopIid, &object) != S_OK) return;
        if (object == nullptr) {
          resolved_null = true;
        } else {
          EXPECT_EQ(reinterpret_cast<ITop*>(object)->top(), 3);
          reinterpret_cast<ITop*>(object)->Release();
        }
      }
    });
    // Drops the only reference while the resolver is looping. `try_add` refuses once the count is
    // 0, so the resolver gets either a live object or null, never a deleted one.
    thing->Release();
    resolver.join();
    EXPECT_TRUE(gone);
    EXPECT_TRUE(resolved_null.load());
  }
}

}  // namespace
}  // namespace com
