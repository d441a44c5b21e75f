/*
 * Turns text into recovery-mode USB ids, and builds or reads the two path forms a recovery device
 * is opened by. A list from the environment goes through ParseUsbIdList; when there is none, or it
 * does not parse, the built-in table is used. Nothing is kept between calls.
 */
#include "plat/usb_bulk.h"

#include <cstdlib>
#include <cwctype>

#include "plat/environment.h"
#include "plat/text.h"

namespace plat {

namespace {

// The built-in table (see the header). One row per boot-ROM family we know to answer here.
constexpr UsbId kDefaultRecoveryIds[] = {
    {0xE5A7, 0x3700},  // KRVX 37xx boot ROM, recovery mode
};

bool ParseHex16(std::string_view text, uint16_t* out) {
    const std::optional<uint32_t> value = ParseHex(text, 4);
    if (value) {
        *out = static_cast<uint16_t>(*value);
    }
    return value.has_value();
}

}  // namespace

std::optional<std::vector<UsbId>> ParseUsbIdList(std::string_view text) {
    std::vector<UsbId> ids;
    // The loop ends as soon as the text runs out, so "e5a7:3700," would pass without this test. A
    // leading or doubled comma needs no such test: it gives an item without a colon.
    if (!text.empty() && text.back() == ',') {
        return std::nullopt;
    }
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const size_t colon = item.find(':');
        UsbId id{};
        if (colon == std::string_view::npos || !ParseHex16(item.substr(0, colon), &id.vendor) ||
            !ParseHex16(item.substr(colon + 1), &id.product)) {
            return std::nullopt;
        }
        ids.push_back(id);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (ids.empty()) {
        return std::nullopt;
    }
    return ids;
}

std::vector<UsbId> RecoveryUsbIds() {
    // One bad item discards the whole variable, not just that item.
    if (const std::string env = RecoveryUsbIdsVariable(); !env.empty()) {
        if (auto ids = ParseUsbIdList(env)) {
            return *ids;
        }
    }
    return DefaultRecoveryUsbIds();
}

std::vector<UsbId> DefaultRecoveryUsbIds() {
    return {std::begin(kDefaultRecoveryIds), std::end(kDefaultRecoveryIds)};
}

std::wstring RecoveryInterfacePath(UsbId id, const std::string& instance) {
    std::wstring path = WFormat(L"\\\\?\\usb#vid_%04x&pid_%04x#", id.vendor, id.product) +
                        FromUtf8(instance) + L"#" + kRecoveryInterfaceClass;
    for (wchar_t& c : path) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return path;
}

std::wstring RecoveryDeviceName(int number) {
    return std::wstring(kRecoveryDeviceNamePrefix) + std::to_wstring(number);
}

std::optional<int> RecoveryDeviceNumber(const std::wstring& path) {
    const std::wstring prefix = kRecoveryDeviceNamePrefix;
    // One to three digits may follow the prefix, which keeps n at 999 or less, so the int cannot
    // overflow. For the digits "12", n goes 1, then 1 * 10 + 2 = 12.
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 3 ||
        path.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    int n = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < L'0' || path[i] > L'9') {
            return std::nullopt;
        }
        n = n * 10 + (path[i] - L'0');
    }
    return n;
}

}  // namespace plat
