/*
 * Routes the free service functions to whichever IHostServices object is installed at the moment
 * of the call, or to the platform's default. One atomic pointer holds that choice for all threads;
 * SetHostServices overwrites it and ScopedHostServices swaps it for a scope. SplitColumn uses its
 * arguments alone.
 */
#include "host/f_FrameKit.h"

#include <atomic>

namespace upcheck {

namespace {
std::atomic<IHostServices*> gInstalled{nullptr};
}

std::vector<std::string> IHostServices::GetUserConfigParams(const std::string& section,
                                                            const std::vector<TProfileKey>& keys) {
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (const TProfileKey& key : keys) values.push_back(GetUserConfigParam(section, key.Key, key.Default));
    return values;
}

// The release store pairs with the acquire load in CurrentHostServices, so a thread that sees the
// pointer also sees the object behind it fully built.
void SetHostServices(IHostServices* services) { gInstalled.store(services, std::memory_order_release); }

IHostServices& CurrentHostServices() {
    IHostServices* installed = gInstalled.load(std::memory_order_acquire);
    return installed ? *installed : DefaultHostServices();
}

ScopedHostServices::ScopedHostServices(IHostServices& services)
    : FPrevious(gInstalled.exchange(&services, std::memory_order_acq_rel)) {}

// Restores what the constructor displaced, whatever is installed by now, so nested scopes must end
// in reverse order.
ScopedHostServices::~ScopedHostServices() { gInstalled.store(FPrevious, std::memory_order_release); }

std::string GetAppPath() { return CurrentHostServices().GetAppPath(); }

std::string GetUserConfigParam(const std::string& section, const std::string& key, const std::string& defaultValue) {
    return CurrentHostServices().GetUserConfigParam(section, key, defaultValue);
}

std::vector<std::string> GetUserConfigParams(const std::string& section, const std::vector<TProfileKey>& keys) {
    return CurrentHostServices().GetUserConfigParams(section, keys);
}

std::string GetCol(const std::string& text, std::int32_t index, char separator) {
    return CurrentHostServices().GetCol(text, index, separator);
}

TSettingsSource SettingsSource() { return CurrentHostServices().SettingsSource(); }

std::string SplitColumn(const std::string& text, std::int32_t index, char separator) {
    if (index < 0) return {};
    std::size_t start = 0;
    for (std::int32_t i = 0; i < index; ++i) {
        const std::size_t sep = text.find(separator, start);
        if (sep == std::string::npos) return {};
        // For "a;" split at ';' with index 1, start becomes 2, the text's size, where substr still
        // yields an empty field instead of throwing.
        start = sep + 1;
    }
    const std::size_t end = text.find(separator, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace upcheck
