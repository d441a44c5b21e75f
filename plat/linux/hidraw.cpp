/*
 * Finds HID devices through sysfs and sends output reports to their device nodes. HidrawBus keeps
 * two root paths and no device list: listing and opening both scan the class directory afresh,
 * parse the ids from each node's uevent and build interface paths from the ids and the node name.
 * Opening compares those built paths with the wanted one and hands the file descriptor to a
 * HidrawFile, which owns it from then on. That object reads the report descriptor from sysfs on
 * request and passes writes to a TimedWriter, whose callback does the actual write.
 */
#include "plat/linux/hidraw.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "plat/text.h"
#include "plat/trace.h"

namespace plat::lnx {

namespace {

// Open's answer when no listed node has the wanted path. DeviceGone counts the same value as a
// device that left.
constexpr int32_t kNotFound = ENOENT;
constexpr std::string_view kBackend = "hidraw";

// A node that went away (the device left or re-enumerated) is the core's own answer.
bool DeviceGone(int error) {
    return error == ENODEV || error == ENOENT || error == ENXIO;
}

// Nullopt means the file could not be opened; an empty file gives an empty string. The stream is
// read to its end without asking for a size first, because sizes reported by sysfs need not match
// the content.
std::optional<std::string> ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number of "hidrawN", for a stable order (hidraw10 after hidraw9).
long NodeNumber(const std::string& name) {
    // The caller must have checked the "hidraw" prefix, since substr(6) throws on a shorter name.
    // A bare "hidraw" leaves no digits and gives -1, which ListNodes skips.
    const std::string digits = name.substr(6);
    return digits.empty() ? -1 : std::strtol(digits.c_str(), nullptr, 10);
}

class HidrawFile final : public HidDeviceFile {
public:
    HidrawFile(int fd, std::string node, std::filesystem::path descriptor)
        : m_fd(fd),
          m_descriptor(std::move(descriptor)),
          m_writer(std::make_unique<TimedWriter>(
              [fd, node = std::move(node)](const uint8_t* data, size_t length, int* error) -> long {
                  const ssize_t n = ::write(fd, data, length);
                  *error = n < 0 ? errno : 0;
                  // A device that left is kept out of the trace, but its errno still goes back
                  // through *error.
                  if (n < 0 && !DeviceGone(*error)) {
                      TraceErrno(kBackend, "write of an output report to", node, *error);
                  }
                  return static_cast<long>(n);
              })) {}

    ~HidrawFile() override {
        m_writer.reset();  // joins the helper first: it may still be inside write(m_fd)
        ::close(m_fd);
    }

    HidCapsStatus GetCaps(HidCaps* caps, int32_t* systemError) override {
        // Cleared so that a value left by an earlier call is not reported as this one's. If the
        // open fails without setting errno, EIO is reported.
        errno = 0;
        auto text = ReadText(m_descriptor);
        if (!text) {
            *systemError = errno != 0 ? errno : EIO;
            TraceErrno(kBackend, "read", m_descriptor.string(), *systemError);
            return HidCapsStatus::Unavailable;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
        *caps = ParseReportDescriptor(std::span<const uint8_t>(bytes, text->size()));
        return HidCapsStatus::Ok;
    }

    WriteOutcome Write(const uint8_t* data, uint32_t length, uint64_t timeoutMs) override {
        return m_writer->Write(data, length, timeoutMs);
    }

private:
    int m_fd;
    std::filesystem::path m_descriptor;
    std::unique_ptr<TimedWriter> m_writer;
};

}  // namespace

// The first HID_ID line decides: if it is malformed the result is nullopt, and later lines are not
// tried. For "0003:0000E5A7:00007D00" the colons are at a = 4 and b = 13, which gives bus 0x0003,
// vendor 0xE5A7 and product 0x7D00.
std::optional<HidId> ParseHidUevent(const std::string& uevent) {
    std::istringstream lines(uevent);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("HID_ID=", 0) != 0) {
            continue;
        }
        const std::string value = line.substr(7);
        const size_t a = value.find(':');
        // A missing first colon makes b npos as well, so the one test below covers both.
        const size_t b = a == std::string::npos ? a : value.find(':', a + 1);
        if (b == std::string::npos) {
            return std::nullopt;
        }
        // Each field is up to 8 digits: the bus and the ids zero-padded ("0003:0000E5A7:...").
        auto bus = ParseHex(value.substr(0, a), 8);
        auto vendor = ParseHex(value.substr(a + 1, b - a - 1), 8);
        auto product = ParseHex(value.substr(b + 1), 8);
        // Eight digits can hold more than 16 bits. Without the range check the cast below would
        // turn a vendor of 0x0001E5A7 into 0xE5A7, the id of another device.
        if (!bus || !vendor || !product || *vendor > 0xFFFF || *product > 0xFFFF) {
            return std::nullopt;
        }
        return HidId{static_cast<uint16_t>(*bus), static_cast<uint16_t>(*vendor),
                     static_cast<uint16_t>(*product)};
    }
    return std::nullopt;
}

HidrawBus::HidrawBus(std::filesystem::path sysfsRoot, std::filesystem::path devRoot)
    : m_sysfs(std::move(sysfsRoot)), m_dev(std::move(devRoot)) {}

// A node whose uevent is unreadable or malformed stays in the list without an id, so that
// EnumerateInterfaces can report it and Open can pass over it. A class directory that cannot be
// opened gives an empty list.
std::vector<HidrawBus::Node> HidrawBus::ListNodes() {
    std::vector<Node> nodes;
    std::error_code ec;
    const auto dir = m_sysfs / "class" / "hidraw";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("hidraw", 0) != 0 || NodeNumber(name) < 0) {
            continue;
        }
        Node node{name, std::nullopt};
        if (auto uevent = ReadText(dir / name / "device" / "uevent")) {
            node.id = ParseHidUevent(*uevent);
        }
        nodes.push_back(std::move(node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const Node& a, const Node& b) { return NodeNumber(a.name) < NodeNumber(b.name); });
    return nodes;
}

bool HidrawBus::EnumerateInterfaces(std::vector<InterfaceEntry>* entries) {
    entries->clear();
    std::error_code ec;
    if (!std::filesystem::is_directory(m_sysfs / "class" / "hidraw", ec)) {
        return true;  // no hidraw driver loaded: no HID devices, not a failure
    }
    for (const Node& node : ListNodes()) {
        if (!node.id) {
            TraceFailure(kBackend, "HID_ID of",
                         (m_sysfs / "class" / "hidraw" / node.name / "device" / "uevent").string(),
                         "missing or not of the form bus:vendor:product");
            // One bad node gets a failed entry with an empty path, and the listing goes on with
            // the others.
            entries->push_back({InterfaceEntry::Status::DetailFailed, L"", EIO});
            continue;
        }
        entries->push_back({InterfaceEntry::Status::Ok,
                            HidInterfacePath(node.id->vendor, node.id->product, node.name), 0});
    }
    return true;
}

std::unique_ptr<HidDeviceFile> HidrawBus::Open(const std::wstring& path, OpenMode,
                                               int32_t* systemError) {
    // Sharing and overlapped I/O have no meaning for hidraw: several opens may coexist, and
    // every write is timed by the file itself.
    for (const Node& node : ListNodes()) {
        // The node name is part of the path, so two devices with the same vendor and product still
        // have different paths.
        if (!node.id || HidInterfacePath(node.id->vendor, node.id->product, node.name) != path) {
            continue;
        }
        const std::string dev = (m_dev / node.name).string();
        const int fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            *systemError = errno;
            // EACCES: no udev rule gives this user the node.
            if (!DeviceGone(*systemError)) {
                TraceErrno(kBackend, "open", dev, *systemError);
            }
            return nullptr;
        }
        return std::make_unique<HidrawFile>(
            fd, dev, m_sysfs / "class" / "hidraw" / node.name / "device" / "report_descriptor");
    }
    *systemError = kNotFound;
    return nullptr;
}

}  // namespace plat::lnx
