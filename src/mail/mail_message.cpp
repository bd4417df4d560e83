/*
 * Turns the parameters of a mail into what an SMTP session needs: the list of recipients and the
 * complete message text. The two take separate paths. Recipients come from the cleaned address
 * lists, while the To and Cc headers show the texts as given, with their comments and quoted
 * names. These texts and the subject enter the header lines unchanged, which relies on
 * parameterText in the mail tag having refused line breaks.
 */
#include "mail/mail_message.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kDefaultSubject[] = "Contents of mail tag";
constexpr char kMailer[] = "<korvex 2.0>";
constexpr std::string_view kRecipientSeparators = " ,\n\t\r";

// Skips from `open` to the next `close`, or to the end of the text.
std::size_t skipPast(std::string_view text, std::size_t at, char close) {
  // The search starts behind the opening character; for a quote, which opens and closes with the
  // same character, it would otherwise find itself.
  std::size_t end = text.find(close, at + 1);
  return end == std::string_view::npos ? text.size() : end + 1;
}

void appendCleaned(std::string &out, const std::optional<std::string> &list) {
  if (!list) return;
  if (!out.empty()) out += ',';
  out += cleanAddressList(*list);
}

} // namespace

std::string cleanAddressList(std::string_view list) {
  std::string out;
  std::size_t i = 0;
  // A pass skips blanks, a comment and a quoted name, then copies one character: "a, (x)b" gives
  // "a,b".
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    if (i < list.size() && list[i] == '(') i = skipPast(list, i, ')');
    if (i < list.size() && list[i] == '\'') i = skipPast(list, i, '\'');
    // Tested again because an unbalanced "(" or quote moves i to the end of the list.
    if (i < list.size()) out += list[i++];
  }
  return out;
}

std::vector<std::string> envelopeRecipients(const MailParameters &p) {
  std::string joined;
  appendCleaned(joined, p.to);
  appendCleaned(joined, p.cc);
  appendCleaned(joined, p.bcc);
  std::vector<std::string> recipients;
  // Skipping whole runs of separators means an empty list yields no empty recipient. An address
  // given in both `to` and `cc` appears twice.
  std::size_t at = joined.find_first_not_of(kRecipientSeparators);
  while (at != std::string::npos) {
    std::size_t end = joined.find_first_of(kRecipientSeparators, at);
    recipients.push_back(joined.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : joined.find_first_not_of(kRecipientSeparators, end);
  }
  return recipients;
}

std::string zoneOffset(std::time_t when) {
  tzset(); // TZ may have changed since the last look
  struct tm local;
  localtime_r(&when, &local);
  long minutes = std::labs(local.tm_gmtoff) / 60;
  char text[32];
  // The sign comes from the offset itself, since the hours can be 0: -1800 seconds give "-0030".
  // 20700 seconds are 345 minutes and give "+0545".
  std::snprintf(text, sizeof text, "%c%02ld%02ld", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::string mailDate(std::time_t when) {
  static constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Called before localtime_r because it runs tzset, which localtime_r need not do itself; so time
  // and offset use the same zone.
  std::string offset = zoneOffset(when);
  struct tm local;
  localtime_r(&when, &local);
  char text[64];
  // Day and month names come from the tables, as strftime would follow the locale. tm_year counts
  // from 1900, so 126 prints as 2026.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset.c_str());
  return text;
}

std::string messageText(const MailParameters &p, std::string_view sender, std::string_view body, std::time_t when) {
  std::string text = "Date: " + mailDate(when) + "\r\n";
  text.append("From: ").append(sender).append("\r\n");
  // An empty subject counts as not given.
  text.append("Subject: ").append(p.subject && !p.subject->empty() ? *p.subject : kDefaultSubject).append("\r\n");
  // Written even when empty, unlike Cc.
  text.append("To: ").append(p.to.value_or("")).append("\r\n");
  if (p.cc && !p.cc->empty()) text.append("Cc: ").append(*p.cc).append("\r\n");
  // The second line end makes the blank line that closes the headers, so further headers must go
  // before this one.
  text.append("X-Mailer: ").append(kMailer).append("\r\n\r\n");
  text.append(body);
  return text;
}
