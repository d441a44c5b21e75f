// Faults a folder player carries from one run to the next (faults.json), as krvx-sim writes
// them: each run that opens the folder arms them afresh.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/fault_file.h"
#include "sim/sim_world.h"
#include "tests/support/image_builder.h"

namespace {

namespace fs = std::filesystem;

// TEST UNIT READY to LUN 0: its status and the sense data it answered with.
struct Answer {
    bool controlOk;
    int32_t systemError;
    uint8_t status;
    std::vector<uint8_t> sense;
};
Answer TestUnitReady(sim::SimPlayer& player) {
    uint8_t cdb[6] = {};
    plat::ScsiRequest request{cdb, 6, plat::DataDirection::None, nullptr, 0, 10};
    plat::ScsiReply reply;
    const plat::SysResult r = player.Execute(0, request, &reply);
    return {r.ok, r.sysError, reply.status,
            std::vector<uint8_t>(reply.sense, reply.sense + reply.senseLength)};
}

class FaultFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim::SavePlayer(m_folder.Path(), sim::PlayerState::Factory(1 << 20), &error))
            << error;
    }
    krtest::ScratchFolder m_folder;
};

TEST_F(FaultFileTest, EveryRunArmsTheFaultsFromItsOwnStart) {
    sim::ScsiFault check;
    check.opcode = 0x00;
    check.nthCall = 2;
    check.sense = sim::DeviceErrorSense(0x106);
    sim::ScsiFault control;
    control.kind = sim::ScsiFault::Kind::ControlFailure;
    control.opcode = 0x00;
    // The first fault that fires takes the command, so the second does not see call 2: its
    // second match is call 3.
    control.nthCall = 2;
    control.sysError = 71;
    std::string error;
    ASSERT_TRUE(sim::SaveFaults(m_folder.Path(), {check, control}, &error)) << error;

    std::vector<sim::ScsiFault> loaded;
    ASSERT_TRUE(sim::LoadFaults(m_folder.Path(), &loaded, &error)) << error;
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].sense, check.sense);
    EXPECT_EQ(loaded[1].kind, sim::ScsiFault::Kind::ControlFailure);
    EXPECT_EQ(loaded[1].sysError, 71);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto world = sim::SimWorld::Open(m_folder.Path(), &error);
        ASSERT_NE(world, nullptr) << error;
        const Answer first = TestUnitReady(world->Player());
        EXPECT_TRUE(first.controlOk);
        EXPECT_EQ(first.status, 0);
        const Answer second = TestUnitReady(world->Player());
        EXPECT_TRUE(second.controlOk);
        EXPECT_EQ(second.status, 2);  // CHECK CONDITION
        EXPECT_EQ(second.sense, check.sense);
        const Answer third = TestUnitReady(world->Player());
        EXPECT_FALSE(third.controlOk);
        EXPECT_EQ(third.systemError, 71);
        EXPECT_EQ(TestUnitReady(world->Player()).status, 0);
    }

    // An empty list is no file: the next run has no faults.
    ASSERT_TRUE(sim::SaveFaults(m_folder.Path(), {}, &error)) << error;
    EXPECT_FALSE(fs::exists(m_folder.Path() / sim::kFaultFileName));
    auto world = sim::SimWorld::Open(m_folder.Path(), &error);
    ASSERT_NE(world, nullptr) << error;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TestUnitReady(world->Player()).status, 0);
    }
}

// Every run of a folder player writes what it received to the folder's command log, outcome by
// outcome, so that a test of a program running the player in its own process reads it after
// the run, also after a kill: a "kill" fault ends the process as its command arrives, with the
// command in the log.
TEST_F(FaultFileTest, EachRunLogsItsCommandsAndAKillFaultEndsTheProcessAtItsCommand) {
    sim::ScsiFault check;
    check.opcode = 0x00;
    check.nthCall = 2;
    sim::ScsiFault control;
    control.kind = sim::ScsiFault::Kind::ControlFailure;
    control.opcode = 0x00;
    control.nthCall = 2;  // the check takes call 2 from it: its second is call 3
    control.sysError = 71;
    sim::ScsiFault kill;
    kill.kind = sim::ScsiFault::Kind::Kill;
    kill.opcode = 0x00;
    kill.nthCall = 5;  // first in the list: it sees every call
    std::string error;
    ASSERT_TRUE(sim::SaveFaults(m_folder.Path(), {kill, check, control}, &error)) << error;
    std::vector<sim::ScsiFault> loaded;
    ASSERT_TRUE(sim::LoadFaults(m_folder.Path(), &loaded, &error)) << error;
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].kind, sim::ScsiFault::Kind::Kill);

    const fs::path log = m_folder.Path() / sim::SimWorld::kCommandLogFileName;
    // Forked as it stands (the fast style), so that the child's folder is this one.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            auto world = sim::SimWorld::Open(m_folder.Path(), &error);
            for (int i = 0; world && i < 6; ++i) {
                (void)TestUnitReady(world->Player());
            }
            std::exit(0);  // not reached: the fifth command kills the process
        },
        ::testing::KilledBySignal(SIGKILL), "");

    std::vector<sim::CommandRecord> records;
    ASSERT_TRUE(sim::SimPlayer::ReadCommandLog(log, &records, &error)) << error;
    ASSERT_EQ(records.size(), 5u);
    for (const sim::CommandRecord& r : records) {
        EXPECT_EQ(r.cdb, std::vector<uint8_t>(6, 0));
        EXPECT_FALSE(r.byDiskDriver);
    }
    EXPECT_EQ(records[0].status, 0);
    EXPECT_EQ(records[1].status, 2);
    EXPECT_TRUE(records[2].controlFailed);
    EXPECT_EQ(records[2].sysError, 71);
    EXPECT_FALSE(records[3].killed);
    EXPECT_TRUE(records[4].killed);

    // The next run starts its own log.
    ASSERT_TRUE(sim::SaveFaults(m_folder.Path(), {}, &error)) << error;
    {
        auto world = sim::SimWorld::Open(m_folder.Path(), &error);
        ASSERT_NE(world, nullptr) << error;
        (void)TestUnitReady(world->Player());
    }
    ASSERT_TRUE(sim::SimPlayer::ReadCommandLog(log, &records, &error)) << error;
    EXPECT_EQ(records.size(), 1u);

    std::ofstream(log, std::ios::app) << "12 0 program 00 status=zz\n";
    EXPECT_FALSE(sim::SimPlayer::ReadCommandLog(log, &records, &error));
    EXPECT_NE(error.find(":2 is no command record"), std::string::npos) << error;
}

TEST_F(FaultFileTest, AListThatIsNoFaultListKeepsThePlayerClosed) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"not JSON", "[{"},
        {"no list", "{\"kind\": \"check\"}"},
        {"unknown kind", "[{\"kind\": \"melt\"}]"},
        {"wrong type", "[{\"opcode\": \"twelve\"}]"},
        {"nth from 0", "[{\"opcode\": 0, \"nth\": 0}]"},
        {"sense byte out of range", "[{\"sense\": [112, 999]}]"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        std::ofstream(m_folder.Path() / sim::kFaultFileName, std::ios::trunc) << text;
        std::string error;
        std::vector<sim::ScsiFault> faults;
        EXPECT_FALSE(sim::LoadFaults(m_folder.Path(), &faults, &error));
        EXPECT_NE(error.find("faults.json"), std::string::npos) << error;
        EXPECT_TRUE(faults.empty());
        error.clear();
        EXPECT_EQ(sim::SimWorld::Open(m_folder.Path(), &error), nullptr);
        EXPECT_NE(error.find("faults.json"), std::string::npos) << error;
    }
}

}  // namespace
