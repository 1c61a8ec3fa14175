#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/guard.h"

#ifndef TG_SHUTDOWN_PATH
#error "TG_SHUTDOWN_PATH must name the halt program"
#endif

namespace {

constexpr bool sameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) { ++a; ++b; }
  return *a == *b;
}

#ifdef TG_STANDIN_BUILD
static_assert(!sameText(TG_SHUTDOWN_PATH, "/sbin/shutdown"),
              "a test build must never be able to halt the machine");
#else
static_assert(sameText(TG_SHUTDOWN_PATH, "/sbin/shutdown"));
#endif

}  // namespace

int main(int argc, char** argv) {
  tg::cmd::PrepareStandardStreams();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The secret arrives on the command line, where any local user can read it through
  // /proc while the call runs; blank our copy of it there once it is saved.
  if (argc > 2) std::memset(argv[2], 'x', std::strlen(argv[2]));
  tg::cmd::Env env{
      .out = std::cout,
      .err = std::cerr,
      .call = tg::cmd::CallThroughClient,
      .shutdown = [] { return tg::cmd::RunProgram(TG_SHUTDOWN_PATH, {"-h", "now"}); },
  };
  return tg::cmd::Run(args, env);
}
