// Snoozes: an instance the user wants left running for a while (a server started by hand
// after a halt, which would otherwise halt again at the next check; an overrun paid for on
// purpose). A snoozed instance is read and reported as ever, and its notices still go, each
// saying how to end the snooze; it is never stopped, started or halted.
//
//   Result<std::vector<std::string>> said = Snooze(state, file, "i-1", std::nullopt, now);
//   Read(entry, reading, now);                     // ends it at renewal: fleet/instance.h
//   if (Snoozed(entry)) ... SnoozeText(entry)      // "snoozed until the package renews"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "fleet/state.h"

namespace tg::fleet {

bool Snoozed(const InstanceState& s);

// "until the package renews", "until 2026-12-15 03:00 UTC" (local time); empty when not
// snoozed. SnoozeText says "snoozed " before it.
std::string SnoozeEnd(const InstanceState& s);
std::string SnoozeText(const InstanceState& s);

// The command lines that end and start a snooze, quoted for a shell where need be.
std::string UnsnoozeCommand(const std::string& configPath, const std::string& id);
std::string SnoozeCommand(const std::string& configPath, const std::string& id);

// For the halt notice: a server started again by hand halts at the next check while its
// package stays low; this says how to keep it up.
std::string HaltAdvice(const std::string& configPath, const std::string& id);

// For the notice of a stop made again: someone started the instance while its package
// stays low; this says how to keep it up instead.
std::string StartedByHandNote(const std::string& configPath, const std::string& id);

// "2026-12-15 03:00 UTC" in local time.
std::string LocalTimeText(int64_t epochSeconds);

// Where the state keeps the region's last listing (see RegionKey).
std::string ListingKey(const config::File& file, const config::RegionEntry& region);

// The instances the configuration guards as far as is known without a call: those it
// lists, and for a region with instances = "all" those of its last listing and those the
// state remembers. As (region, id), in file order then by id.
std::vector<std::pair<std::string, std::string>> KnownInstances(const config::File& file,
                                                                const State& state);

// Snoozes the instance with this id (in every region where the configuration guards one),
// or with "all" every known instance, for `length` seconds or, without one, until its
// package renews. An instance discovered later by instances = "all" is guarded as usual.
// Returns the lines to tell the user; an error when the id is not guarded by the file.
Result<std::vector<std::string>> Snooze(State& state, const config::File& file,
                                        const std::string& target,
                                        std::optional<int64_t> length, int64_t now);
Result<std::vector<std::string>> Unsnooze(State& state, const config::File& file,
                                          const std::string& target);

// "renewal" or a duration such as "6h" or "2d"; none for renewal.
Result<std::optional<int64_t>> ParseSnoozeLength(const std::string& text);

}  // namespace tg::fleet
