#pragma once

#include "core/database/AppSettings.h"
#include "core/database/DatabasePool.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Persists AppSettings as key/value text rows of "setting". Unreadable texts keep their default;
// rows of other keys are left alone.
class SettingsStore {
public:
    explicit SettingsStore(std::shared_ptr<DatabasePool> dbQueue)
        : dbQueue_(std::move(dbQueue)) {}

    // Reads every row; makes and stores a device id when none valid is stored.
    AppSettings load();
    // Writes all 17 keys in one transaction, so a crash never leaves half-saved settings.
    void save(const AppSettings& settings);

    // The stored texts of a value, in save order.
    static std::vector<std::pair<std::string, std::string>> rows(const AppSettings& settings);

private:
    std::shared_ptr<DatabasePool> dbQueue_;
};

// The parse rules of stored setting texts.
namespace settingText {
std::optional<std::int64_t> decimal(std::string_view text);
bool flag(std::string_view text);
std::optional<std::uint64_t> hexadecimal(std::string_view text);
std::string base64Encode(const Bytes& bytes);
std::optional<Bytes> base64Decode(std::string_view text);
} // namespace settingText

} // namespace ondaro
