// START's flag decision over a fake environment: every road from the layout, the boxes, the
// options, the player's Janus status and allocation table and the user's answers to the flags,
// the questions asked and the boxes' states afterwards.
#include "app/update_flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/error_codes.h"

namespace {

using L = KrLayout;

// The player and the dialog as one row of the table sees them.
struct World {
    // The defaults describe a connected player with no errors, an intact licence store and no need
    // to re-allocate, so a row states just what differs. The result fields hold what the matching
    // query returns.
    int search = 0;
    bool stopped = false;
    bool connected = true;
    int load = 0;
    int janusResult = 0;
    uint8_t janus = 0;
    int reallocResult = 0;
    int realloc = 0;
    bool format = false;
    bool fullErase = false;
};

// Plays both the player and the dialog from its own copy of a World. The box methods change that
// copy, so a later box query sees a box that the decision has checked, and the tests read the end
// state from w while the row stays unchanged.
class FakeEnvironment final : public KrUpdateFlagEnvironment {
public:
    FakeEnvironment(const World& world, std::vector<int> answers)
        : w(world), m_answers(std::move(answers)) {}

    int PrepareDeviceForUpdate() override { return w.search; }
    bool IsStopped() override { return w.stopped; }
    void ResetBars() override { ++barResets; }
    bool IsDeviceConnected() override { return w.connected; }
    int LoadFirmwareImages() override { return w.load; }
    int GetJanusStatus(uint8_t* status) override {
        ++janusQueries;
        // The status is written on success alone, so a decision that reads it after a failed query
        // works on a value this fake did not supply. The re-allocation query does the same.
        if (w.janusResult == 0) {
            *status = w.janus;
        }
        return w.janusResult;
    }
    int IsReallocationNeeded(int* needed) override {
        ++reallocQueries;
        if (w.reallocResult == 0) {
            *needed = w.realloc;
        }
        return w.reallocResult;
    }
    int Ask(int stringId) override {
        asked.push_back(stringId);
        // Answers are used in order. When they run out the test is marked failed and the decision
        // gets No, instead of an index past the end; a scripted answer left over shows up through
        // the list of asked ids.
        if (m_next >= m_answers.size()) {
            ADD_FAILURE() << "unexpected question " << stringId;
            return kKrAnswerNo;
        }
        return m_answers[m_next++];
    }
    bool IsFormatChecked() override { return w.format; }
    void CheckFormat() override { w.format = true; }
    bool IsFullEraseChecked() override { return w.fullErase; }
    void CheckFullErase() override { w.fullErase = true; }
    void EnableFileSystemBox() override { fileSystemBoxEnabled = true; }

    World w;
    std::vector<int> asked;
    int barResets = 0;
    int janusQueries = 0;
    int reallocQueries = 0;
    bool fileSystemBoxEnabled = false;

private:
    std::vector<int> m_answers;
    size_t m_next = 0;
};

constexpr int Y = kKrAnswerYes;
constexpr int N = kKrAnswerNo;
constexpr int kJanusAsk = kIdsCorruptLicenceQuestion;
constexpr int kFormatAsk = kIdsFormatNeededQuestion;

struct Row {
    const char* name;
    L layout;
    KrFlagOptions options;
    World world;
    std::vector<int> answers;
    // expected
    int result;
    uint8_t flags;
    std::vector<int> asked;
    bool formatAfter;
    bool fullEraseAfter;
    bool fileSystemBoxEnabled;
};

// A status other than 0 stands for the corrupt store. The format argument presets the box, which
// the rows use to show that a checked box replaces the question.
World Janus(uint8_t status, bool format = false) {
    World w;
    w.janus = status;
    w.format = format;
    return w;
}

World Realloc(bool format = false) {
    World w;
    w.realloc = 1;
    w.format = format;
    return w;
}

World Plain(bool format = false, bool fullErase = false) {
    World w;
    w.format = format;
    w.fullErase = fullErase;
    return w;
}

const KrFlagOptions kNone{};
const KrFlagOptions kDefault{.takeDefaults = true};
const KrFlagOptions kErase{.eraseMedia = true};
const KrFlagOptions kEraseRecover{.eraseMedia = true, .recover2dd = true};
const KrFlagOptions kRecover{.recover2dd = true};

// clang-format off
const Row kRows[] = {
    // --- a corrupt licence store (Janus status not 0) ---
    {"janus_standard_unchecked_yes", L::Standard, kNone, Janus(1), {Y},
     0, 0x0F, {kJanusAsk}, true, false, false},
    {"janus_standard_unchecked_no", L::Standard, kNone, Janus(1), {N},
     0, 0x00, {kJanusAsk}, false, false, false},
    {"janus_standard_checked_no_question", L::Standard, kNone, Janus(1, true), {},
     0, 0x0F, {}, true, false, false},
    {"janus_advanced_checked_no_question", L::Advanced, kNone, Janus(1, true), {},
     0, 0x0F, {}, true, false, false},
    {"janus_advanced_unchecked_yes_checks_both", L::Advanced, kNone, Janus(1), {Y},
     0, 0x0F, {kJanusAsk}, true, true, true},
    {"janus_small_asks_without_box", L::Small, kNone, Janus(1), {Y},
     0, 0x0F, {kJanusAsk}, false, false, false},
    {"janus_small_no", L::Small, kNone, Janus(1), {N},
     0, 0x00, {kJanusAsk}, false, false, false},
    {"janus_default_takes_yes", L::Standard, kDefault, Janus(1), {},
     0, 0x0F, {}, true, false, false},
    {"janus_default_small", L::Small, kDefault, Janus(2), {},
     0, 0x0F, {}, false, false, false},
    {"janus_yes_with_recover2dd", L::Standard, kRecover, Janus(1), {Y},
     0, 0x1F, {kJanusAsk}, true, false, false},
    // --- asked for by the user ---
    {"erasemedia_checked_by_init", L::Standard, kErase, Plain(true), {},
     0, 0x0F, {}, true, false, false},
    {"erasemedia_recover2dd", L::Standard, kEraseRecover, Plain(true), {},
     0, 0x1F, {}, true, false, false},
    {"erasemedia_small", L::Small, kErase, Plain(), {},
     0, 0x0F, {}, false, false, false},
    {"advanced_full_erase_box", L::Advanced, kNone, Plain(true, true), {},
     0, 0x0F, {}, true, true, false},
    {"full_erase_box_ignored_in_standard", L::Standard, kNone, Plain(false, true), {},
     0, 0x01, {}, false, true, false},
    // --- the allocation table differs from the drive table ---
    {"realloc_standard_yes", L::Standard, kNone, Realloc(), {Y},
     0, 0x0B, {kFormatAsk}, true, false, false},
    {"realloc_standard_no", L::Standard, kNone, Realloc(), {N},
     0, 0x00, {kFormatAsk}, false, false, false},
    {"realloc_advanced_yes_enables_fs_box", L::Advanced, kNone, Realloc(), {Y},
     0, 0x0B, {kFormatAsk}, true, false, true},
    {"realloc_default", L::Standard, kDefault, Realloc(), {},
     0, 0x0B, {}, true, false, false},
    {"realloc_format_checked", L::Advanced, kNone, Realloc(true), {},
     0, 0x0B, {}, true, false, false},
    {"realloc_small_always_formats", L::Small, kNone, Realloc(), {},
     0, 0x0B, {}, false, false, false},
    {"realloc_small_recover2dd", L::Small, kRecover, Realloc(), {},
     0, 0x1B, {}, false, false, false},
    // --- a plain update ---
    {"plain_standard", L::Standard, kNone, Plain(), {},
     0, 0x01, {}, false, false, false},
    {"plain_format_checked", L::Standard, kNone, Plain(true), {},
     0, 0x03, {}, true, false, false},
    {"plain_format_recover2dd", L::Advanced, kRecover, Plain(true), {},
     0, 0x13, {}, true, false, false},
    {"plain_recover2dd_without_format", L::Standard, kRecover, Plain(), {},
     0, 0x01, {}, false, false, false},
    {"plain_small_ignores_format_options", L::Small, kRecover, Plain(), {},
     0, 0x01, {}, false, false, false},
};
// clang-format on

class FlagDecision : public testing::TestWithParam<Row> {};

// The flag values in the table build on each other: 0x01 for a plain update, 0x03 with format
// checked, 0x0B for a re-allocation and 0x0F for the full erase. The recover2dd option adds 0x10
// where a format takes place, as in 0x0B to 0x1B, and leaves a plain 0x01 alone. A No gives result
// 0 with flags 0x00, so a caller has to look at the flags as well as the result.
TEST_P(FlagDecision, FlagsQuestionsAndBoxes) {
    const Row& row = GetParam();
    FakeEnvironment env(row.world, row.answers);
    // Starts from a value that no row expects. A row that expects 0x00 thus proves that the
    // decision wrote the flags, not that they were left alone.
    uint8_t flags = 0xEE;
    EXPECT_EQ(KrDecideUpdateFlags(row.layout, row.options, env, &flags), row.result);
    EXPECT_EQ(flags, row.flags) << std::hex << int(flags);
    EXPECT_EQ(env.asked, row.asked);
    EXPECT_EQ(env.w.format, row.formatAfter);
    EXPECT_EQ(env.w.fullErase, row.fullEraseAfter);
    EXPECT_EQ(env.fileSystemBoxEnabled, row.fileSystemBoxEnabled);
    // The bars are reset exactly once on a road that gets past the search, whatever is asked
    // afterwards.
    EXPECT_EQ(env.barResets, 1);
}

// googletest builds the test name from this string, so the row names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FlagDecision, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// The roads that end before any flag is decided, or with a query's error.
struct EarlyRow {
    const char* name;
    World world;
    int result;
    uint8_t flags;
    // Tells where the road ended: 0 means at the search, before the bars were reset, 1 means after
    // it.
    int barResets;
};

World With(void (*change)(World&)) {
    World w;
    change(w);
    return w;
}

// The load error -26 is replaced by the error for a firmware file that cannot be opened, whereas a
// query's error is returned as it is. When a query fails the flags already hold 0x01, so a caller
// must go by the result and not by the flags.
const EarlyRow kEarlyRows[] = {
    {"search_failed", With([](World& w) { w.search = -14; }), -14, 0x00, 0},
    {"search_cancelled", With([](World& w) { w.stopped = true; }), 0, 0x00, 0},
    {"no_player", With([](World& w) { w.connected = false; }), kErrNotConnectedUpdate, 0x00, 1},
    {"image_missing_any_cause", With([](World& w) { w.load = -26; }), kErrCannotOpenFirmwareFile,
     0x00, 1},
    // A failed Janus query is the query's error, never a full media erase.
    {"janus_query_failed", With([](World& w) { w.janusResult = -23; }), -23, 0x01, 1},
    {"realloc_query_failed", With([](World& w) { w.reallocResult = -26; }), -26, 0x01, 1},
};

class EarlyEnd : public testing::TestWithParam<EarlyRow> {};

TEST_P(EarlyEnd, ResultAndFlags) {
    const EarlyRow& row = GetParam();
    FakeEnvironment env(row.world, {});
    uint8_t flags = 0xEE;
    EXPECT_EQ(KrDecideUpdateFlags(L::Standard, kNone, env, &flags), row.result);
    EXPECT_EQ(flags, row.flags);
    EXPECT_TRUE(env.asked.empty());
    EXPECT_EQ(env.barResets, row.barResets);
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyEnd, testing::ValuesIn(kEarlyRows),
                         [](const testing::TestParamInfo<EarlyRow>& row) {
                             return std::string(row.param.name);
                         });

TEST(FlagDecisionQueries, JanusFailureDoesNotAskOrQueryTheTable) {
    World w;
    w.janusResult = -23;
    FakeEnvironment env(w, {});
    uint8_t flags = 0;
    EXPECT_EQ(KrDecideUpdateFlags(L::Small, kDefault, env, &flags), -23);
    // The Janus status is asked for before the allocation table, and its error ends the decision,
    // so the second query must not happen.
    EXPECT_EQ(env.reallocQueries, 0);
}

TEST(FlagDecisionQueries, PlayerWithoutUsableTableIsStillUpdated) {
    // The search reports -43 for a player it found whose media has no allocation table; the
    // re-allocation is what that player needs.
    World w = Realloc();
    // This search error does not end the decision, unlike -14 in the early rows. The small layout
    // formats without a question, so no answer is scripted, and 0x0B is the same as in its
    // re-allocation row.
    w.search = kErrMediaNotInitialized;
    FakeEnvironment env(w, {});
    uint8_t flags = 0;
    EXPECT_EQ(KrDecideUpdateFlags(L::Small, kNone, env, &flags), 0);
    EXPECT_EQ(flags, 0x0B);
}

TEST(FlagDecisionQueries, EraseRequestedSkipsThePlayerQueries) {
    // The fake has a corrupt store, for which the small layout would otherwise ask. The erase
    // option already settles the flags, so neither query is made and no question comes.
    FakeEnvironment env(Janus(1), {});
    uint8_t flags = 0;
    EXPECT_EQ(KrDecideUpdateFlags(L::Small, kErase, env, &flags), 0);
    EXPECT_EQ(env.janusQueries, 0);
    EXPECT_EQ(env.reallocQueries, 0);
}

}  // namespace
