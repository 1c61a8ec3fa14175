#include "fleet/email.h"

#include <gtest/gtest.h>

#include <string>

namespace tg::fleet {
namespace {

// Expected texts were worked out by hand from the mail rules; the date with Python's
// email.utils.formatdate(1781000000) and the encoded words with Python's base64.
constexpr std::time_t kDate = 1781000000;

config::Email mailTo(std::vector<std::string> to) {
  return config::Email{.url = "smtps://mail.example.com", .from = "tg@example.com", .to = std::move(to)};
}

TEST(ComposeEmail, WholeMessage) {
  const std::string body = "stop: i-1 has 9.5 GiB left\n.\nrate = 10% \n" + std::string(80, 'y') +
                           "\n\xE6\xB5\x81\xE9\x87\x8F\r\nend";
  const std::string expected =
      "Date: Tue, 09 Jun 2026 10:13:20 +0000\r\n"
      "From: traffic-guard <tg@example.com>\r\n"
      "To: operations-team-primary@example.com, operations-team-backup@example.com,\r\n"
      " x@example.org\r\n"
      "Subject: traffic-guard: 1 stopped\r\n"
      "Message-ID: <1.2@example.com>\r\n"
      "Auto-Submitted: auto-generated\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "stop: i-1 has 9.5 GiB left\r\n"
      ".\r\n"  // libcurl doubles the dot on the wire
      "rate =3D 10%=20\r\n" +
      std::string(75, 'y') + "=\r\n" + std::string(5, 'y') + "\r\n" +
      "=E6=B5=81=E9=87=8F\r\n"
      "end\r\n";
  EXPECT_EQ(ComposeEmail(mailTo({"operations-team-primary@example.com",
                                 "operations-team-backup@example.com", "x@example.org"}),
                         "traffic-guard: 1 stopped", body, kDate, "<1.2@example.com>"),
            expected);
}

// Whatever the subject holds, it stays one header: no line break reaches the header block,
// and text beyond short plain ASCII travels as encoded words of whole characters.
TEST(ComposeEmail, SubjectIsOneHeader) {
  struct Row {
    const char* why;
    std::string subject, header;
  } rows[] = {
      {"plain", "traffic-guard: 1 stopped", "Subject: traffic-guard: 1 stopped\r\n"},
      {"line breaks", "a\r\nBcc: evil@example.org", "Subject: a  Bcc: evil@example.org\r\n"},
      {"not ASCII", "\xE6\xB5\x81\xE9\x87\x8F\xE4\xB8\x8D\xE8\xB6\xB3",
       "Subject: =?UTF-8?B?5rWB6YeP5LiN6Laz?=\r\n"},
      {"folded between characters",
       "traffic-guard: 2 stopped, 1 warning \xE2\x80\x94 \xE6\xB5\x81\xE9\x87\x8F\xE4\xB8\x8D\xE8\xB6\xB3",
       "Subject: =?UTF-8?B?dHJhZmZpYy1ndWFyZDogMiBzdG9wcGVkLCAxIHdhcm5pbmcg4oCU?=\r\n"
       " =?UTF-8?B?IOa1gemHj+S4jei2sw==?=\r\n"},
      {"not UTF-8", "\xFF", "Subject: =?UTF-8?B?77+9?=\r\n"},
      {"longest plain line", std::string(69, 'x'), "Subject: " + std::string(69, 'x') + "\r\n"},
      {"too long for one line", std::string(70, 'x'),
       "Subject: =?UTF-8?B?eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4?=\r\n"
       " =?UTF-8?B?eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA==?=\r\n"},
      // Would otherwise be decoded by the reader as a word of its own.
      {"looks encoded", "=?UTF-8?B?QUJD?=", "Subject: =?UTF-8?B?PT9VVEYtOD9CP1FVSkQ/PQ==?=\r\n"},
  };
  for (const Row& row : rows) {
    const std::string m = ComposeEmail(mailTo({"ops@example.com"}), row.subject, "", kDate, "<i@d>");
    const size_t start = m.find("Subject:");
    const size_t end = m.find("Message-ID:");
    ASSERT_NE(start, std::string::npos) << row.why;
    EXPECT_EQ(m.substr(start, end - start), row.header) << row.why;
  }
}

}  // namespace
}  // namespace tg::fleet
