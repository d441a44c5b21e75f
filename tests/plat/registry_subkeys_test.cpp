// Enumerating the subkeys of a key in the registry stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plat/registry.h"

namespace {

// Asks for index 0, 1, 2 and so on until the registry reports no more; a missing key therefore
// gives an empty list, the same as a key without children.
std::vector<std::string> SubKeys(plat::Registry& registry, const std::string& key) {
    std::vector<std::string> names;
    std::string name;
    for (uint32_t i = 0; registry.EnumSubKey(plat::Hive::LocalMachine, key, i, &name); ++i) {
        names.push_back(name);
    }
    return names;
}

TEST(RegistrySubKeys, EachDirectChildOnceInNameOrder) {
    plat::Registry registry;
    registry.CreateKey(plat::Hive::LocalMachine, "Enum\\SCSI\\Dev");
    // No CreateKey for this one: setting a value must create the key, and "b&1" is expected in the
    // list.
    registry.SetValue(plat::Hive::LocalMachine, "Enum\\SCSI\\Dev\\B&1", "SCSILUN", {'0', 0});
    registry.CreateKey(plat::Hive::LocalMachine, "Enum\\SCSI\\Dev\\A\\Deeper\\Still");
    registry.CreateKey(plat::Hive::LocalMachine, "Enum\\SCSI\\Dev\\A");
    // Names that sort between a key and its deeper keys, and a sibling sharing the prefix.
    registry.CreateKey(plat::Hive::LocalMachine, "Enum\\SCSI\\Dev\\A!");
    // Starts with "Dev" too, but is a sibling: a match by bare prefix would list it wrongly.
    registry.CreateKey(plat::Hive::LocalMachine, "Enum\\SCSI\\Device2\\X");
    registry.CreateKey(plat::Hive::CurrentUser, "Enum\\SCSI\\Dev\\Other");

    // The lookup ignores case and the names come back in lower case.
    EXPECT_EQ(SubKeys(registry, "ENUM\\scsi\\dev"), (std::vector<std::string>{"a", "a!", "b&1"}));
    EXPECT_EQ(SubKeys(registry, "Enum\\SCSI\\Dev\\A"), (std::vector<std::string>{"deeper"}));
    EXPECT_TRUE(SubKeys(registry, "Enum\\SCSI\\Dev\\B&1").empty());
    EXPECT_TRUE(SubKeys(registry, "Enum\\SCSI\\Missing").empty());
    EXPECT_EQ(SubKeys(registry, "Enum\\SCSI"), (std::vector<std::string>{"dev", "device2"}));
}

}  // namespace
