#pragma once
// The recovery-mode access package and its installer. A player in recovery mode is a USB device
// (bulk or HID) that the program writes its boot image to; on this platform the "driver" that
// opens it to the user at the desktop is a udev rule. The program carries the package as six
// bound resources, an x86 and an x64 set of three files each: the rule (the driver's place),
// its manifest (the setup information's place: which rule, which checksum list, the name it is
// installed under) and its checksum list (the catalog's place: SHA-256 of the rule and the
// manifest).
//
// "Installed" means the rule is present in the system's udev rules folder. Installing writes
// the package into a private temporary folder, checks every byte against the checksums
// compiled into the program, copies the rule into the rules folder (never over an existing
// file) and asks udev to reload its rules; the temporary folder is removed afterwards.
//
// Threads: the main dialog's initialisation calls these on the UI thread, before any scan.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CKrBaseToLogger;

inline constexpr const char* kKrDriverResourceType = "KRVXRECVRESTYPE";
inline constexpr uint16_t kKrDriverResourceLang = 0x7F;

struct KrDriverFileEntry {
    uint16_t id;
    const char* currentDirName;  // the name a replacement in the current directory has
    const char* tempName;        // the name it is written under in the temporary folder
    const char* sha256;          // of the bytes the program carries
};

// The package, in resource order: x86 rule, manifest, checksum list; then the x64 set.
extern const KrDriverFileEntry kKrDriverFiles[6];
// The entry of a resource id; null for an id outside 160-165.
const KrDriverFileEntry* KrFindDriverFile(uint16_t id);
// Whether an OS kind takes the x64 set (Windows 5.2 and 64-bit Vista).
bool KrUsesX64DriverSet(int osKind);
// The name the rule of a set is installed under in the rules folder.
std::string KrInstalledRuleName(int osKind);

// The lower-case hexadecimal SHA-256 of bytes.
std::string KrSha256Hex(std::span<const uint8_t> bytes);

// Where the rule goes and how udev is told. The program's default is /etc/udev/rules.d
// (KRVX_UDEV_RULES_DIR overrides it) and "udevadm control --reload"; the simulated world
// and tests put a folder of their own and a reload of their own in its place.
struct KrDriverTarget {
    std::filesystem::path rulesFolder;
    std::function<void()> reloadRules;
};
KrDriverTarget KrDefaultDriverTarget();
// Installs a target; returns the one before. UI thread.
KrDriverTarget KrSetDriverTarget(KrDriverTarget target);
const KrDriverTarget& KrCurrentDriverTarget();

// 1 when the rule of the OS kind's set is present in the rules folder, else 0 (also when the
// folder cannot be read). Logs "The Player Recovery Device Class drivers are NOT installed."
// or "... are  installed." (two blanks) when logger is given.
[[nodiscard]] int CheckRecoveryDrivers(int osKind, CKrBaseToLogger* logger);
// Installs the OS kind's set: 0 when the rule was installed; -1 when the rules folder cannot be
// read; -11 otherwise (no temporary folder, a file missing or not written, a checksum that
// differs, a rule already in place, a copy that fails). Nothing is installed unless all three
// files were written and checked.
[[nodiscard]] int InstallRecoveryDrivers(int osKind, int useExternalDriverFiles);
// The bytes of package file id: with useExternalDriverFiles, the current directory's file of
// that name when it can be read whole and matches the program's checksum (*fromFile = 1); else
// the bound resource (*fromFile = 0); nullopt when there is neither.
std::optional<std::vector<uint8_t>> GetDriverFile(uint16_t id, int useExternalDriverFiles,
                                                  int* fromFile);
// Writes a new file at path (never over an existing file or through a link), owner-only. 1 when
// every byte was written, else 0.
[[nodiscard]] int WriteDriverFile(std::span<const uint8_t> data, const std::filesystem::path& path);

// The system's side of an install (what a driver store does with a setup information file):
// reads the manifest at manifestPath, checks the rule it names against the checksum list it
// names (both in sourceFolder), and copies the rule into target's rules folder under the name
// the manifest gives, never over an existing file; then asks udev to reload (its result is not
// looked at). True when the rule was copied.
bool KrInstallDriverPackage(const std::filesystem::path& manifestPath,
                            const std::filesystem::path& sourceFolder,
                            const KrDriverTarget& target);
