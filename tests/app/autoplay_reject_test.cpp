/*
 * Exercises the object that answers the desktop's question before AutoPlay, using an in-memory
 * registry and running object table. A reject object lists its class identifier on construction,
 * and Register then enters an answering object in the table, fills in the reject set and may turn
 * on the user's switch. The tests ask the table with a path and read kSFalse as refused and kSOk
 * as let through. Registry, table, reject set and system version are shared by the whole process,
 * so each test has to leave them as it found them.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/autoplay_reject.h"
#include "plat/os.h"
#include "plat/registry.h"
#include "plat/running_objects.h"
#include "sim/sim_world.h"

namespace {

using plat::Hive;

// The registry holds raw bytes, so the number is laid out low byte first: Dword(1) gives {1, 0, 0,
// 0}.
std::vector<uint8_t> Dword(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A clean registry and table, the system version of the case, and the default reject set.
class AutoPlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::CurrentRegistry().ResetToDefaults();
        plat::CurrentRunningObjectTable().Reset();
    }
    // Passing nullopt ends the version override, so a test that called Version does not decide the
    // system version for the next one.
    void TearDown() override {
        plat::CurrentRunningObjectTable().Reset();
        plat::CurrentRegistry().ResetToDefaults();
        plat::SetOsVersionForTests(std::nullopt);
    }
    static void Version(uint32_t major, uint32_t minor) {
        plat::SetOsVersionForTests(plat::OsVersion{major, minor, false});
    }
    // With nullopt only the key is created. A value already there stays, so a case that needs it
    // absent must reset the registry first.
    static void SetSwitch(std::optional<std::vector<uint8_t>> bytes) {
        plat::CurrentRegistry().CreateKey(Hive::CurrentUser, kKrAutoplayHandlersKeyPath);
        if (bytes) {
            plat::CurrentRegistry().SetValue(Hive::CurrentUser, kKrAutoplayHandlersKeyPath,
                                             kKrDisableAutoplayValue, *bytes);
        }
    }
    static std::optional<std::vector<uint8_t>> Switch() {
        return plat::CurrentRegistry().GetValue(Hive::CurrentUser, kKrAutoplayHandlersKeyPath,
                                                kKrDisableAutoplayValue);
    }
};

TEST_F(AutoPlayTest, CancelsEveryPathWithAnUpperCaseLetterFromDToZ) {
    struct Case {
        const wchar_t* path;
        plat::HResult expected;
    };
    // The whole path counts, not just its drive letter: "C:\DATA" is refused for its capital D, T
    // and other letters past C, and "/media/ORVIX" has no drive letter at all. "d:\" passes
    // because the match is case-sensitive.
    const Case cases[] = {
        {L"C:\\", plat::kSOk},    {L"D:\\", plat::kSFalse},         {L"Z:\\", plat::kSFalse},
        {L"d:\\", plat::kSOk},    {L"C:\\DATA", plat::kSFalse},     {L"", plat::kSOk},
        {L"c:\\abc", plat::kSOk}, {L"/media/ORVIX", plat::kSFalse},
    };
    CAutoPlayReject reject;
    ASSERT_EQ(reject.Register(nullptr), plat::kSOk);
    for (const Case& c : cases) {
        // Copying wide characters one by one into a narrow string is enough here, since the paths
        // are plain ASCII.
        SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
        EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(c.path), c.expected);
    }
}

TEST_F(AutoPlayTest, AnotherRejectSetReplacesTheDefault) {
    CAutoPlayReject reject;
    ASSERT_EQ(reject.Register(L"C"), plat::kSOk);
    // The set is read through a free function, not through the object: it belongs to the process,
    // and the latest Register decides it.
    EXPECT_EQ(GetAutoPlayRejectSet(), L"C");
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"C:\\"), plat::kSFalse);
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSOk);
    reject.Unregister();
    // Unregister does not bring the default set back, so a second object registers with it
    // explicitly. Without this, later tests that read the set would still find "C".
    CAutoPlayReject restore;
    (void)restore.Register(kKrDefaultAutoPlayRejectSet);
    EXPECT_EQ(GetAutoPlayRejectSet(), L"DEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST_F(AutoPlayTest, ListsItsClassIdentifierWithoutBracesAndKeepsItAfterwards) {
    const std::string name = "5C1E0B27-8F4D-4B8A-9E61-2D47A3C9107B";
    // Ties the literal to the class identifier first, so that the lookups below cannot miss merely
    // because the text is out of date.
    ASSERT_EQ(plat::GuidText(kKrAutoPlayRejectClsid), std::wstring(name.begin(), name.end()));
    {
        // No Register call here: the constructor alone writes the entry, and the check after the
        // block shows that the destructor leaves it.
        CAutoPlayReject reject;
        const auto value = plat::CurrentRegistry().GetValue(Hive::LocalMachine,
                                                            plat::kCancelAutoplayKeyPath, name);
        ASSERT_TRUE(value.has_value());
        EXPECT_TRUE(value->empty());
    }
    EXPECT_TRUE(
        plat::CurrentRegistry().GetValue(Hive::LocalMachine, plat::kCancelAutoplayKeyPath, name));
}

TEST_F(AutoPlayTest, TheDesktopAsksOnlyWhileRegisteredAndOnlyListedIdentifiers) {
    CAutoPlayReject reject;
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSOk);
    ASSERT_EQ(reject.Register(nullptr), plat::kSOk);
    EXPECT_TRUE(reject.IsRegistered());
    EXPECT_NE(reject.m_rotCookie, 0u);
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSFalse);

    // Without its registry value the desktop does not know to ask the object.
    plat::CurrentRegistry().DeleteValue(Hive::LocalMachine, plat::kCancelAutoplayKeyPath,
                                        "5C1E0B27-8F4D-4B8A-9E61-2D47A3C9107B");
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSOk);
    // This object is never registered. Its constructor only restores the registry entry, and the
    // refusal that follows comes from the registration `reject` still holds.
    CAutoPlayReject again;  // lists it again
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSFalse);

    reject.Unregister();
    EXPECT_FALSE(reject.IsRegistered());
    // A count of zero while `again` is still alive confirms that construction puts nothing in the
    // table.
    EXPECT_EQ(plat::CurrentRunningObjectTable().Count(), 0u);
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSOk);
    reject.Unregister();  // twice is harmless
}

TEST_F(AutoPlayTest, TheObjectFollowsTheReferenceRules) {
    // The live count covers the whole process, so the test compares against a starting value
    // instead of assuming zero.
    const uint32_t before = CAutoPlayReject::CQueryCancelAutoplay::LiveObjects();
    {
        CAutoPlayReject reject;
        ASSERT_EQ(reject.Register(nullptr), plat::kSOk);
        EXPECT_EQ(CAutoPlayReject::CQueryCancelAutoplay::LiveObjects(), before + 1);
    }
    // Revoking the registration gave back the table's reference, the last one.
    EXPECT_EQ(CAutoPlayReject::CQueryCancelAutoplay::LiveObjects(), before);

    auto* object = new CAutoPlayReject::CQueryCancelAutoplay();  // one reference
    // Starts as a non-null pointer so that the check below can tell that a refused interface
    // clears the output.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(plat::Guid{1, 2, 3, {}}, &out), plat::kENoInterface);
    EXPECT_EQ(out, nullptr);
    // A successful query adds a reference, taking the count from 1 to 2, which is why the AddRef
    // below returns 3. Three releases then balance the creation, the query and the AddRef.
    ASSERT_EQ(object->QueryInterface(plat::kIidQueryCancelAutoPlay, &out), plat::kSOk);
    EXPECT_EQ(out, static_cast<plat::QueryCancelAutoPlay*>(object));
    EXPECT_EQ(object->AddRef(), 3u);
    EXPECT_EQ(object->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(object->Release(), 0u);  // deleted
}

TEST_F(AutoPlayTest, AFailedRegistrationLeavesNothingToRevoke) {
    const uint32_t before = CAutoPlayReject::CQueryCancelAutoplay::LiveObjects();
    plat::CurrentRunningObjectTable().FailNextRegister(plat::kEFail);
    CAutoPlayReject reject;
    EXPECT_EQ(reject.Register(nullptr), plat::kEFail);
    EXPECT_FALSE(reject.IsRegistered());
    // The object made for the failed attempt must be gone already, while `reject` is still in
    // scope: with no cookie to revoke, nothing later would release it.
    EXPECT_EQ(CAutoPlayReject::CQueryCancelAutoplay::LiveObjects(), before);
    EXPECT_EQ(plat::CurrentRunningObjectTable().AskBeforeAutoPlay(L"E:\\"), plat::kSOk);
}

TEST_F(AutoPlayTest, TheUsersSwitchIsTurnedOnForTheRunOnlyWhereTheSystemHasIt) {
    struct Case {
        const char* name;
        uint32_t major;
        std::optional<std::vector<uint8_t>> before;  // nullopt: no value
        std::optional<std::vector<uint8_t>> during;
        std::optional<std::vector<uint8_t>> after;
    };
    const std::vector<uint8_t> notDword = {0, 0};
    const std::vector<uint8_t> tooLong = {0, 0, 0, 0, 0};
    // Only a four-byte 0 on version 6 or later is changed, to 1 during the run and back to 0
    // afterwards. An absent value is not created, other numbers stay, and data of 2 or 5 bytes is
    // left alone even though it is all zeros.
    const Case cases[] = {
        {"XP: neither read nor written", 5, Dword(0), Dword(0), Dword(0)},
        {"6.0, value absent", 6, std::nullopt, std::nullopt, std::nullopt},
        {"6.0, value 0", 6, Dword(0), Dword(1), Dword(0)},
        {"6.0, value 1", 6, Dword(1), Dword(1), Dword(1)},
        {"6.0, value 2", 6, Dword(2), Dword(2), Dword(2)},
        {"6.0, a 2-byte value", 6, notDword, notDword, notDword},
        {"6.0, a 5-byte value", 6, tooLong, tooLong, tooLong},
        {"10.0, value 0", 10, Dword(0), Dword(1), Dword(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the value left by the previous case; otherwise "value absent" would start with
        // the 0 of the case before it.
        plat::CurrentRegistry().ResetToDefaults();
        Version(c.major, 0);
        SetSwitch(c.before);
        {
            CAutoPlayReject reject;
            EXPECT_EQ(Switch(), c.before) << "construction changes nothing";
            (void)reject.Register(nullptr);
            EXPECT_EQ(Switch(), c.during);
        }
        EXPECT_EQ(Switch(), c.after);
    }
}

// Only the instance that registered may restore the switch. If the second one did so on its way
// out, the switch would drop to 0 while the first still needs it at 1.
TEST_F(AutoPlayTest, TwoInstancesInEitherOrderLeaveTheSwitchAsTheUserHadIt) {
    Version(6, 0);
    for (bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
        SetSwitch(Dword(0));
        auto first = std::make_unique<CAutoPlayReject>();
        (void)first->Register(nullptr);
        // The second instance stops at the single-instance test: it never registers.
        auto second = std::make_unique<CAutoPlayReject>();
        EXPECT_EQ(Switch(), Dword(1));
        if (firstEndsFirst) {
            first.reset();
            EXPECT_EQ(Switch(), Dword(0));
            second.reset();
        } else {
            second.reset();
            EXPECT_EQ(Switch(), Dword(1)) << "the first instance still runs";
            first.reset();
        }
        EXPECT_EQ(Switch(), Dword(0));
    }
}

TEST_F(AutoPlayTest, ASwitchTheUserChangedDuringTheRunIsLeftAlone) {
    Version(6, 0);
    SetSwitch(Dword(0));
    {
        CAutoPlayReject reject;
        (void)reject.Register(nullptr);
        // Register has turned 0 into 1 by now, and this write stands for the user choosing 3. At
        // the end the value is no longer the 1 that was written, so the remembered 0 is not put
        // back.
        SetSwitch(Dword(3));
    }
    EXPECT_EQ(Switch(), Dword(3));
}

}  // namespace

namespace {

// The simulated player asks the desktop's question each time it comes back as a disk.
TEST_F(AutoPlayTest, ThePlayerComingBackUnderANewLetterIsTurnedAway) {
    std::string error;
    auto world = sim::SimWorld::Make(sim::PlayerState::Factory(), {}, &error);
    ASSERT_NE(world, nullptr) << error;
    world->Install();
    const wchar_t before = world->LetterOf(0);
    ASSERT_NE(before, 0);
    const auto first = plat::CurrentRunningObjectTable().Answers();
    // SetUp emptied the table, so the single answer comes from this world's player appearing for
    // the first time.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, std::wstring(1, before) + L":\\");
    EXPECT_EQ(first[0].result, plat::kSOk) << "nobody registered yet";

    CAutoPlayReject reject;
    ASSERT_EQ(reject.Register(nullptr), plat::kSOk);
    world->Player().Reenumerate(sim::Mode::Updater, 0);
    const wchar_t after = world->LetterOf(0);
    // A changed letter proves the player really came back, and makes the second recorded path
    // distinct from the first.
    ASSERT_NE(after, before);
    // Answers accumulate in order, so index 1 is the question asked after registration; the
    // earlier one keeps its kSOk.
    const auto answers = plat::CurrentRunningObjectTable().Answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].path, std::wstring(1, after) + L":\\");
    EXPECT_EQ(answers[1].result, plat::kSFalse);
}

}  // namespace
