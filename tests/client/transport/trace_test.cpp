/*
 * Table tests for trace output: the switch is on only when "acs" is one exact, case-sensitive
 * comma-separated part of the debug text, and only token headers have their values masked.
 */
#include <gtest/gtest.h>

#include "client/transport/process_state.h"
#include "client/transport/trace.h"

namespace tg::transport {
namespace {

TEST(TraceSwitch, OnlyAnExactCommaSeparatedPart) {
  struct Row { const char* debug; bool on; };
  Row rows[] = {{"acs", true}, {"sdk,acs,x", true}, {"x,acs", true}, {"", false},
                {" acs", false}, {"ACS", false}, {"acsx", false}, {"sdk, acs", false}};
  for (const Row& row : rows) EXPECT_EQ(traceEnabledFor(row.debug), row.on) << '"' << row.debug << '"';
}

TEST(TraceHeaderValue, MasksTokensOnly) {
  // Both token headers are masked whole, whatever their value, while an Authorization value passes
  // through unchanged.
  EXPECT_EQ(traceHeaderValue("x-acs-security-token", "tok"), "******");
  EXPECT_EQ(traceHeaderValue("x-acs-bearer-token", "tok"), "******");
  EXPECT_EQ(traceHeaderValue("Authorization", "ACS3-HMAC-SHA256 x"), "ACS3-HMAC-SHA256 x");
}

}  // namespace
}  // namespace tg::transport
