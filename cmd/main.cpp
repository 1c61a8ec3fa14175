#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/guard.h"
#include "cmd/options.h"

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

// The halt program's path as one object in a section of its own. The optimiser may build a
// string literal from pieces, but must emit a used object whole, so the test build's proof
// can read the path back from the binary.
[[gnu::used, gnu::section(".tg_halt_path")]] const char kHaltPath[] = TG_SHUTDOWN_PATH;

// Read through a pointer the optimiser cannot see through, so the halt runs the bytes of
// that section and not a copy folded into the code.
const char* haltPath() {
  const char* path = kHaltPath;
  asm("" : "+r"(path));
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // First, while this is the only thread: libcurl's set-up is not safe beside others. A
  // watch makes no call itself, only the checks it forks, and each sets the libraries up in
  // its own process: the watch that stays resident for months never pages their set-up in.
  if (tg::Result<tg::cmd::Options> o = tg::cmd::ParseOptions(args); !o.ok() || !o->watch) {
    tg::client::InitProcess();
  }
  tg::cmd::PrepareStandardStreams();
  // The secret arrives on the command line, where any local user can read it through
  // /proc while the call runs; blank our copy of it there once it is saved.
  if (auto secret = tg::cmd::SecretIndex(args)) {
    std::memset(argv[*secret + 1], 'x', std::strlen(argv[*secret + 1]));
  }
  tg::cmd::Env env{
      .out = std::cout,
      .err = std::cerr,
      .call = tg::cmd::CallThroughClient,
      .shutdown = [] { return tg::cmd::RunProgram(haltPath(), {"-h", "now"}); },
      .journal = tg::StandardErrorIsJournal(),
#ifdef TG_STANDIN_BUILD
      .buildNote = "test build: it never halts this machine; its halt program is the stand-in "
                   TG_SHUTDOWN_PATH "\n",
#endif
  };
#ifdef TG_STANDIN_BUILD
  // The test build reads this server's byte counter where a test or benchmark keeps one.
  if (const char* root = std::getenv("TG_COUNTER_ROOT")) env.counterRoot = root;
  if (const char* tick = std::getenv("TG_WATCH_TICK_MS")) env.watchTick = std::chrono::milliseconds(std::atoi(tick));
#endif
  return tg::cmd::Run(args, env);
}
