#pragma once
// Where a slot's save is read from: the snapshot still queued in the save
// manager, the primary file or the backup file.
#include <cstdint>
#include <string>

namespace halvern::relay::server::save {

enum class SaveSource : std::uint8_t { Pending = 0, Primary = 1, Backup = 2 };

// The member name; a value with no member as its number.
std::string ToString(SaveSource source);

}  // namespace halvern::relay::server::save
