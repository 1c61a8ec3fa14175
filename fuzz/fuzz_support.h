// What every fuzz target needs to report a broken check: the input under test, shown in a
// form that survives a terminal, and an abort, so that libFuzzer keeps the input as a crash
// and a replay run stops at the file that broke.
//
//   using tg::fuzz::Fail;
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     const std::string_view input = tg::fuzz::Begin("xml_fuzz", 300, data, size);
//     ... if (broken) Fail("what broke");
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tg::fuzz {

struct Current {
  const char* target = "fuzz";
  std::size_t shownBytes = 0;
  std::string_view input;
};

// One binary runs one target, one input at a time.
inline Current g_current;

// Printable ASCII as is, every other byte (and the backslash, so the form reads back
// unambiguously) as \xNN.
inline std::string Printable(std::string_view bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      shown += buf;
    }
  }
  return shown;
}

// Records the input for a later report and hands it back as text. shownBytes bounds how
// much of it a report prints: enough to recognise it, not so much that a 64 KiB input
// buries the message.
inline std::string_view Begin(const char* target, std::size_t shownBytes, const uint8_t* data,
                              std::size_t size) {
  g_current = {target, shownBytes, std::string_view(reinterpret_cast<const char*>(data), size)};
  return g_current.input;
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n  input (%zu bytes): %s\n", g_current.target, what.c_str(),
               g_current.input.size(),
               Printable(g_current.input.substr(0, g_current.shownBytes)).c_str());
  std::abort();
}

}  // namespace tg::fuzz
