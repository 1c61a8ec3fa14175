// The keys each table of the configuration file may hold. The reader refuses any other, and
// the user's key table is checked against these lists, so a key added here and left
// undocumented fails the docs test.
//
//   r.onlyKeys(table, "webhook", keys::kWebhook);
#pragma once

#include <string_view>

namespace tg::config::keys {

inline constexpr std::string_view kTop[] = {
    "access_key_id", "access_key_secret", "security_token", "profile", "endpoint", "timeout",
    "api_calls_per_minute", "discover_every", "warn_at", "start_when_renewed", "notify_command",
    "webhook", "instance", "region", "account", "email", "metrics_file", "lead_time",
    "max_read_interval", "interface", "metering_lag", "halt_takes"};

inline constexpr std::string_view kAccount[] = {"name", "access_key_id", "access_key_secret",
                                                "security_token", "profile"};

inline constexpr std::string_view kRegion[] = {"name", "instances", "threshold", "action",
                                               "warn_at", "start_when_renewed", "lead_time",
                                               "endpoint", "account", "keep_ports", "then",
                                               "then_at"};

inline constexpr std::string_view kInstance[] = {"region", "id", "threshold", "action", "warn_at",
                                                 "start_when_renewed", "lead_time", "account",
                                                 "keep_ports", "then", "then_at"};

inline constexpr std::string_view kWebhook[] = {"url", "format", "chat_id", "secret", "timeout"};

inline constexpr std::string_view kEmail[] = {"url", "from", "to", "user", "password",
                                              "password_file"};

}  // namespace tg::config::keys
