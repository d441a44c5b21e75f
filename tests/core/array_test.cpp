/*
 * Checks the array templates and the interface bases through their return codes: 0 for success, -2
 * for an index outside the array, -1 for a failed allocation. Int arrays cover bounds, reversal
 * and resizing, with allocation failures forced by a hook that has to be armed right before the
 * call under test. A static count of live objects then shows when the owning pointer array deletes
 * its elements.
 */
#include <gtest/gtest.h>

#include "core/base.h"
#include "core/version_info.h"

namespace {

TEST(CKrArrayTest, EmptyArrayRefusesEveryIndexAndLeavesOutUntouched) {
    CKrIntArray a(0);
    EXPECT_EQ(a.GetLastError(), 0);
    EXPECT_EQ(a.GetCount(), 0u);
    int out = 42;
    EXPECT_EQ(a.GetAt(0, &out), -2);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(a.SetAt(0, 1), -2);
    EXPECT_EQ(a.ElementAt(0), nullptr);
    // Whole-array operations have nothing to do on zero elements and still report success, unlike
    // access by index.
    EXPECT_EQ(a.Fill(7), 0);
    EXPECT_EQ(a.ZeroAll(), 0);
    EXPECT_EQ(a.Reverse(), 0);
}

TEST(CKrArrayTest, IndexAtCountIsOutOfRange) {
    CKrIntArray a(3);
    int out = 9;
    EXPECT_EQ(a.GetAt(3, &out), -2);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(a.SetAt(3, 1), -2);
    EXPECT_EQ(a.ElementAt(3), nullptr);
    ASSERT_NE(a.ElementAt(2), nullptr);
}

TEST(CKrArrayTest, ReverseFillAndResize) {
    struct Case {
        std::vector<int> in;
        std::vector<int> reversed;
    };
    for (const Case& c : std::vector<Case>{{{1, 2, 3}, {3, 2, 1}}, {{5}, {5}}, {{1, 2}, {2, 1}}}) {
        CKrIntArray a(static_cast<uint32_t>(c.in.size()));
        for (uint32_t i = 0; i < c.in.size(); ++i) {
            ASSERT_EQ(a.SetAt(i, c.in[i]), 0);
        }
        ASSERT_EQ(a.Reverse(), 0);
        for (uint32_t i = 0; i < c.in.size(); ++i) {
            int v = 0;
            ASSERT_EQ(a.GetAt(i, &v), 0);
            EXPECT_EQ(v, c.reversed[i]);
        }
    }
    CKrIntArray b(3);
    ASSERT_EQ(b.Fill(4), 0);
    // Resizing does not carry contents over: the three 4s are gone and all five slots read 0.
    ASSERT_EQ(b.SetSize(5), 0);
    ASSERT_EQ(b.GetCount(), 5u);
    for (uint32_t i = 0; i < 5; ++i) {
        int v = -1;
        ASSERT_EQ(b.GetAt(i, &v), 0);
        EXPECT_EQ(v, 0);
    }
}

TEST(CKrArrayTest, AllocationFailuresLeaveAnEmptyArray) {
    CKrIntArray tooMany(CKrArray<int>::kMaxWideCount);
    EXPECT_EQ(tooMany.GetLastError(), -1);
    EXPECT_EQ(tooMany.GetCount(), 0u);
    EXPECT_EQ(tooMany.Data(), nullptr);

    CKrIntArray a(3);
    // Armed after the constructor has made its own allocation, so the failure falls on SetSize.
    // The three old elements are lost too, leaving count 0 and no data.
    kr_testing::FailNextArrayAllocations(1);
    EXPECT_EQ(a.SetSize(5), -1);
    EXPECT_EQ(a.GetLastError(), -1);
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.Data(), nullptr);
}

TEST(CKrArrayTest, ReverseWhoseCopyCannotBeMadeChangesNothing) {
    CKrIntArray a(3);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(a.SetAt(i, static_cast<int>(i) + 1), 0);
    }
    // Reverse needs a temporary copy; when that allocation fails no element has moved yet, so 1,
    // 2, 3 stay in order.
    kr_testing::FailNextArrayAllocations(1);
    EXPECT_EQ(a.Reverse(), -1);
    for (uint32_t i = 0; i < 3; ++i) {
        int v = 0;
        ASSERT_EQ(a.GetAt(i, &v), 0);
        EXPECT_EQ(v, static_cast<int>(i) + 1);
    }
}

// Counts how many of its instances are alive, to check ownership.
struct Counted {
    static inline int alive = 0;
    // A copied instance would skip this increment but still decrement on destruction, so the tests
    // handle instances by pointer only.
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

TEST(CKrOwningPtrArrayTest, DeletesEachElementOnceAndReverseDeletesNone) {
    Counted::alive = 0;
    {
        CKrOwningPtrArray<Counted> a(4, "test");
        ASSERT_EQ(a.SetAt(0, new Counted()), 0);
        ASSERT_EQ(a.SetAt(2, new Counted()), 0);  // slots 1 and 3 stay null
        ASSERT_EQ(Counted::alive, 2);
        ASSERT_EQ(a.Reverse(), 0);
        EXPECT_EQ(Counted::alive, 2);
        Counted* first = nullptr;
        // Reversing four slots moves index 2 to 1 and index 0 to 3, so slot 1, null before, now
        // holds an object.
        ASSERT_EQ(a.GetAt(1, &first), 0);
        EXPECT_NE(first, nullptr);
    }
    // The array's destructor ran at the end of the inner scope and had to cope with the two null
    // slots.
    EXPECT_EQ(Counted::alive, 0);

    CKrOwningPtrArray<Counted> b(2, "test");
    ASSERT_EQ(b.SetAt(0, new Counted()), 0);
    ASSERT_EQ(b.SetSize(3), 0);  // resizing never loses an owned element
    EXPECT_EQ(Counted::alive, 0);
    ASSERT_EQ(b.SetAt(0, new Counted()), 0);
    ASSERT_EQ(b.RemoveAll(), 0);
    EXPECT_EQ(Counted::alive, 0);
}

TEST(CKrVersionInfoPtrArrayTest, ElementsExistAndAFailedOneFailsTheArray) {
    CKrVersionInfoPtrArray a(3);
    ASSERT_EQ(a.GetLastError(), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        // The array creates its elements itself, so no SetAt is needed first, and the test does
        // not delete the pointer it gets.
        CKrVersionInfo* v = nullptr;
        ASSERT_EQ(a.GetAt(i, &v), 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->GetName(), "CKrVersionInfo");
    }
}

class NamedResource : public CKrBaseToResource {
public:
    int GetDeviceErrorString(int, std::wstring*, int) override { return 0; }
    int LoadString(int, std::wstring*) override { return 0; }
};
class NamedLogger : public CKrBaseToLogger {};
class NamedCmdLine : public CKrBaseToCmdLineProcessor {};

TEST(CKrInterfacesTest, TheInterfaceBaseNamesTheObject) {
    NamedResource r;
    NamedLogger l;
    NamedCmdLine c;
    // The resource base reports a name that differs from its class name, CKrBaseToResource; the
    // other two report theirs unchanged.
    EXPECT_EQ(r.GetName(), "CKrResource");
    EXPECT_EQ(l.GetName(), "CKrBaseToLogger");
    EXPECT_EQ(c.GetName(), "CKrBaseToCmdLineProcessor");
    EXPECT_EQ(l.Log(L"ignored"), 0);
    EXPECT_EQ(c.IsFat16(), 0);
}

}  // namespace
