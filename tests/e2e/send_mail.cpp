// Test-only driver: sends one message through a configuration file's [email] table, as a
// notice would be sent, so the end-to-end suite can check delivery against the receiver.
//
//   tg-send-mail CONFIG SUBJECT BODY [LIMIT_MS]    exit 0 sent, 1 refused, 2 usage or file
#include <chrono>
#include <iostream>
#include <string>

#include "client/client.h"
#include "config/config.h"
#include "fleet/email.h"

int main(int argc, char** argv) {
  tg::client::InitProcess();
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: tg-send-mail CONFIG SUBJECT BODY [LIMIT_MS]\n";
    return 2;
  }
  tg::Result<tg::config::File> file = tg::config::Load(argv[1]);
  if (!file.ok() || !file->email) {
    std::cerr << (file.ok() ? std::string("no [email] table") : file.error().Text()) << "\n";
    return 2;
  }
  const std::chrono::milliseconds limit(argc == 5 ? std::stoll(argv[4]) : 10000);
  tg::Status sent = tg::fleet::SendEmail(*file->email, argv[2], argv[3], limit);
  if (!sent.ok()) {
    std::cerr << sent.error().Text() << "\n";
    return 1;
  }
  return 0;
}
