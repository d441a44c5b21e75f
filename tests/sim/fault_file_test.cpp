// Faults a folder player carries from one run to the next (faults.json), as krvx-sim writes
// them: each run that opens the folder arms them afresh.
#include <gtest/gtest.h>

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
