#include "config/config.h"

namespace tg::config {

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::Halt: return "halt";
    case Action::Stop: return "stop";
    case Action::Notify: return "notify";
  }
  return "halt";
}

std::string EndpointFor(const File& file, const std::string& region) {
  for (const RegionEntry& r : file.regions) {
    if (r.name == region && r.endpoint) return *r.endpoint;
  }
  if (file.endpoint) return *file.endpoint;
  return "swas." + region + ".aliyuncs.com";
}

Result<File> Parse(std::string_view, const std::string& path) {
  return Error(path + ": not read yet");
}

Result<File> Load(const std::string& path) { return Parse("", path); }

}  // namespace tg::config
