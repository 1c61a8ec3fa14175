/*
 * Turns a failed call into one line for the log and decides whether it concerns the whole account.
 * Explain and AccountWide both look the service's error code up in one fixed advice table: Explain
 * appends its hint, and AccountWide reads its flag. An error without a service code, or any error
 * while debug tracing is on, is shown as its own text instead.
 */
#include "fleet/advice.h"

#include <string_view>

#include "client/client.h"
#include "client/sdk_error.h"
#include "fleet/report.h"

namespace tg::fleet {
namespace {

// The troubleshooting page's table, in the same words.
constexpr Advice kAdvice[] = {
    {"SignatureDoesNotMatch", true, "copy the AccessKey Secret into access_key_secret again"},
    {"IncompleteSignature", true, "copy the AccessKey Secret into access_key_secret again"},
    {"InvalidAccessKeyId.NotFound", true,
     "check access_key_id; create a new key in the RAM console if needed"},
    {"InvalidAccessKeyId.Inactive", true, "enable the key in the RAM console, or use another"},
    {"Forbidden.RAM", true,
     "attach the least-privilege policy from docs/configuration.md to the RAM user"},
    {"InvalidTimeStamp.Expired", true,
     "enable time sync (timedatectl set-ntp true) and check timedatectl"},
    {"InvalidSecurityToken.Expired", true, "refresh the token"},
    {"InvalidInstanceId.NotFound", false, "check the id and the region"},
};

// Exact, case-sensitive match. Returns nullptr for unlisted codes, so those get no hint and never
// count as account-wide.
const Advice* adviceFor(const std::string& code) {
  for (const Advice& a : kAdvice) {
    if (a.code == code) return &a;
  }
  return nullptr;
}

// A line wants the service's own message, and keeps the request id, which support asks for.
std::string serviceMessage(const client::SDKError& sdk) {
  // The request id is kept only alongside the service's own message, not with this fallback.
  if (!sdk.ServiceMessage) return OneLine(sdk.Message.value_or(""));
  std::string text = OneLine(*sdk.ServiceMessage);
  if (sdk.RequestId && !sdk.RequestId->empty()) text += " [request id " + OneLine(*sdk.RequestId) + "]";
  return text;
}

}  // namespace

std::span<const Advice> AdviceTable() { return kAdvice; }

std::string Explain(const Error& error) {
  const client::SDKError* sdk = error.Sdk();
  if (sdk == nullptr || !sdk->Code || client::DebugTraceOn()) {
    std::string line = OneLine(error.Text());
    if (error.Kind() == FailureKind::kHostNotResolved) line += " (is the region id right?)";
    return line;
  }
  std::string line = *sdk->Code;
  // The part after the code appears only when Message is non-empty, even if ServiceMessage is set.
  if (sdk->Message && !sdk->Message->empty()) line += ": " + serviceMessage(*sdk);
  // "Forbidden.RAM" gives "Forbidden.RAM: MESSAGE (attach the least-privilege policy ...)".
  if (const Advice* advice = adviceFor(*sdk->Code)) line += " (" + std::string(advice->hint) + ")";
  return line;
}

bool AccountWide(const Error& error) {
  const client::SDKError* sdk = error.Sdk();
  if (sdk == nullptr || !sdk->Code) return false;
  const Advice* advice = adviceFor(*sdk->Code);
  return advice != nullptr && advice->accountWide;
}

}  // namespace tg::fleet
