#include "app/recovery_driver.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include "core/base.h"
#include "core/globals.h"
#include "plat/child_process.h"
#include "plat/environment.h"
#include "plat/file_placement.h"
#include "plat/resources.h"

// The checksums of the bytes in res/KRVXRECVRESTYPE/; a test checks them against what is bound.
const KrDriverFileEntry kKrDriverFiles[6] = {
    {160, "krmp3rec.sys", "KrMp3Rec.sys",
     "54bbe2221e43179a3da8edcf08ff38e2a7dab2ce69a472d0c9528758f0d88fbc"},
    {161, "krmp3rec.inf", "krmp3rec.inf",
     "dcf75bcd0ce5a5218718ba9230bfb4082a835700c945d1aa86bf3ce2a1309cfe"},
    {162, "krmp3rec.cat", "KrMp3Rec.cat",
     "7101b3b5ce9771ab6d55ab1ee183d6da5c8c19858253c99dfc817e6572486867"},
    {163, "krmp3recx64.sys", "KrMp3Recx64.sys",
     "e446f18d7bcfe25f4b13fd2aac6cdfc07b53c01fdf2c34d3f577cf23ac9c93c7"},
    {164, "krmp3recx64.inf", "krmp3recx64.inf",
     "85b0d82bd5fa8ab2b78bf211420cf5ced2bc941a07045df9968c6464109c2dad"},
    {165, "krmp3recx64.cat", "KrMp3Recx64.cat",
     "b7a665410670779b2d675fe8f757d75909caffffc3bc4f9be4b9da9a545c4dee"},
};

namespace {

constexpr const char* kDefaultRulesFolder = "/etc/udev/rules.d";
// Where udevadm lives on the distributions we know; found by these paths only, never by PATH.
constexpr const char* kUdevadmPaths[] = {"/usr/bin/udevadm", "/bin/udevadm", "/usr/sbin/udevadm",
                                         "/sbin/udevadm"};

// The set's files in install order: the rule, the checksum list, the manifest last.
struct DriverSet {
    uint16_t rule;
    uint16_t catalog;
    uint16_t manifest;
};
constexpr DriverSet kX86Set = {160, 162, 161};
constexpr DriverSet kX64Set = {163, 165, 164};

DriverSet SetOf(int osKind) {
    return KrUsesX64DriverSet(osKind) ? kX64Set : kX86Set;
}

void ReloadUdevRules() {
    for (const char* path : kUdevadmPaths) {
        if (!plat::IsExecutableFile(path)) {
            continue;
        }
        plat::ChildSpec spec;
        spec.path = path;
        spec.argv = {"udevadm", "control", "--reload"};
        spec.environment = {"LC_ALL=C"};
        pid_t pid = 0;
        if (plat::SpawnChild(spec, &pid) == 0) {
            (void)plat::WaitChild(pid);  // see below
        }
        return;  // the reload's result is not looked at: the rule is in place either way
    }
}

KrDriverTarget& Target() {
    static KrDriverTarget target = KrDefaultDriverTarget();
    return target;
}

bool MatchesChecksum(const KrDriverFileEntry& entry, std::span<const uint8_t> bytes) {
    return KrSha256Hex(bytes) == entry.sha256;
}

// "name=value" lines; # comments and blank lines are skipped, CR before the LF is dropped.
std::map<std::string, std::string> ParseManifest(std::string_view text) {
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        const size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) {
            continue;
        }
        values[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return values;
}

// The checksum list's entry of name: "<64 hex digits>  <name>" lines.
std::optional<std::string> CatalogChecksum(std::string_view catalog, std::string_view name) {
    while (!catalog.empty()) {
        const size_t end = catalog.find('\n');
        std::string_view line = catalog.substr(0, end);
        catalog = end == std::string_view::npos ? std::string_view() : catalog.substr(end + 1);
        if (line.size() > 66 && line.substr(64, 2) == "  " && line.substr(66) == name) {
            return std::string(line.substr(0, 64));
        }
    }
    return std::nullopt;
}

// A name that stays inside the folder it is put in.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A private folder under the user's temporary folder, removed with its files when it goes.
class PrivateTempFolder {
public:
    PrivateTempFolder() {
        const std::string folder = plat::TemporaryFolder();
        const std::filesystem::path parent = folder.empty() ? "/tmp" : folder;
        m_path = plat::MakePrivateFolder(parent, "krvx-driver-");
    }
    ~PrivateTempFolder() {
        plat::RemovePrivateFolder(m_path);  // nothing of ours may stay behind
    }
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace

const KrDriverFileEntry* KrFindDriverFile(uint16_t id) {
    for (const KrDriverFileEntry& entry : kKrDriverFiles) {
        if (entry.id == id) {
            return &entry;
        }
    }
    return nullptr;
}

bool KrUsesX64DriverSet(int osKind) {
    return osKind == kOsWin52 || osKind == kOsVista64;
}

std::string KrInstalledRuleName(int osKind) {
    return KrUsesX64DriverSet(osKind) ? "70-krmp3recx64.rules" : "70-krmp3rec.rules";
}

std::string KrSha256Hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();  // matches no checksum
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

KrDriverTarget KrDefaultDriverTarget() {
    const std::string folder = plat::UdevRulesFolder();
    return KrDriverTarget{folder.empty() ? std::string(kDefaultRulesFolder) : folder,
                          &ReloadUdevRules};
}

KrDriverTarget KrSetDriverTarget(KrDriverTarget target) {
    KrDriverTarget previous = std::move(Target());
    Target() = std::move(target);
    return previous;
}

const KrDriverTarget& KrCurrentDriverTarget() {
    return Target();
}

int CheckRecoveryDrivers(int osKind, CKrBaseToLogger* logger) {
    const std::filesystem::path folder = KrCurrentDriverTarget().rulesFolder;
    const bool present =
        plat::IsReadableFolder(folder) && plat::EntryExists(folder / KrInstalledRuleName(osKind));
    if (logger) {
        // A line the log cannot take changes nothing in the answer.
        (void)logger->Log(present ? L"The Player Recovery Device Class drivers are  installed."
                                  : L"The Player Recovery Device Class drivers are NOT installed.");
    }
    return present ? 1 : 0;
}

std::optional<std::vector<uint8_t>> GetDriverFile(uint16_t id, int useExternalDriverFiles,
                                                  int* fromFile) {
    *fromFile = 0;
    const KrDriverFileEntry* entry = KrFindDriverFile(id);
    if (!entry) {
        return std::nullopt;
    }
    if (useExternalDriverFiles) {
        // A file beside the program replaces ours only when it is ours byte for byte: a package
        // that reaches the system's rules must never be one that happened to lie around.
        auto bytes = plat::ReadRegularFile(entry->currentDirName);
        if (bytes && MatchesChecksum(*entry, *bytes)) {
            *fromFile = 1;
            return bytes;
        }
    }
    auto resource = plat::CurrentResources().Find(kKrDriverResourceType, id, kKrDriverResourceLang);
    if (!resource) {
        return std::nullopt;
    }
    return std::vector<uint8_t>(resource->begin(), resource->end());
}

int WriteDriverFile(std::span<const uint8_t> data, const std::filesystem::path& path) {
    return plat::CreateNewFile(path, data) ? 1 : 0;
}

bool KrInstallDriverPackage(const std::filesystem::path& manifestPath,
                            const std::filesystem::path& sourceFolder,
                            const KrDriverTarget& target) {
    const auto manifestBytes = plat::ReadRegularFile(manifestPath);
    if (!manifestBytes) {
        return false;
    }
    auto manifest = ParseManifest(std::string_view(
        reinterpret_cast<const char*>(manifestBytes->data()), manifestBytes->size()));
    const std::string rule = manifest["Rule"];
    const std::string catalog = manifest["Catalog"];
    const std::string installAs = manifest["InstallAs"];
    if (!IsPlainFileName(rule) || !IsPlainFileName(catalog) || !IsPlainFileName(installAs) ||
        !installAs.ends_with(".rules")) {
        return false;
    }
    const auto ruleBytes = plat::ReadRegularFile(sourceFolder / rule);
    const auto catalogBytes = plat::ReadRegularFile(sourceFolder / catalog);
    if (!ruleBytes || !catalogBytes) {
        return false;
    }
    const auto listed = CatalogChecksum(
        std::string_view(reinterpret_cast<const char*>(catalogBytes->data()), catalogBytes->size()),
        rule);
    if (!listed || *listed != KrSha256Hex(*ruleBytes)) {
        return false;
    }
    if (!plat::PlaceNewFile(target.rulesFolder, installAs, *ruleBytes)) {
        return false;
    }
    if (target.reloadRules) {
        target.reloadRules();
    }
    return true;
}

int InstallRecoveryDrivers(int osKind, int useExternalDriverFiles) {
    const KrDriverTarget& target = KrCurrentDriverTarget();
    if (!plat::IsReadableFolder(target.rulesFolder)) {
        return -1;
    }
    PrivateTempFolder temp;
    if (temp.Path().empty()) {
        return -11;
    }
    const DriverSet set = SetOf(osKind);
    for (uint16_t id : {set.rule, set.catalog, set.manifest}) {
        const KrDriverFileEntry& entry = *KrFindDriverFile(id);
        int fromFile = 0;
        const auto bytes = GetDriverFile(id, useExternalDriverFiles, &fromFile);
        // All three files, each exactly the program's own, or nothing is installed: a rule next
        // to a stale or foreign checksum list must not reach the system.
        if (!bytes || !MatchesChecksum(entry, *bytes) ||
            !WriteDriverFile(*bytes, temp.Path() / entry.tempName)) {
            return -11;
        }
    }
    const KrDriverFileEntry& manifest = *KrFindDriverFile(set.manifest);
    return KrInstallDriverPackage(temp.Path() / manifest.tempName, temp.Path(), target) ? 0 : -11;
}
