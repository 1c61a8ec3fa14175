// A private temporary directory for one test, removed with everything in it afterwards, and
// stand-in programs written into it.
//
//   TempDir dir;
//   std::string hook = dir.Script("hook", "exit 3");   // #!/bin/sh, mode 700
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tg::test_support {

struct TempDir {
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tg-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Script(const std::string& name, const std::string& body, bool executable = true) const {
    const std::string file = path + "/" + name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), executable ? 0700 : 0600);
    return file;
  }

  std::string path;
};

}  // namespace tg::test_support
