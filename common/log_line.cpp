#include "common/log_line.h"

#include <ostream>

namespace tg {

std::string LogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  return line;
}

void WriteWhole(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
}

void LogHalt(const std::function<void(std::string_view message)>& log,
             const std::function<Status()>& halt) {
  log("执行系统关机...");
  if (Status s = halt(); !s.ok()) log("关机命令执行失败: " + s.error().Text());
}

}  // namespace tg
