// The SMTP form of a <mail> tag: the envelope recipients taken from the
// address parameters, and the message text with its header lines.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The parameters of a <mail> tag as texts; a parameter not given is none.
struct MailParameters {
  std::optional<std::string> subject, from, to, cc, bcc, service, profile, password;
};

// An address list without blanks, "(comments)" and 'quoted names'. An
// unbalanced "(" or quote swallows the rest of the text.
std::string cleanAddressList(std::string_view list);

// The envelope recipients: `to`, `cc` and `bcc` cleaned, joined with ",",
// and split at runs of blanks, commas, tabs, carriage returns and line feeds.
std::vector<std::string> envelopeRecipients(const MailParameters &p);

// The local zone offset at `when` as a sign and four digits ("+0545").
std::string zoneOffset(std::time_t when);

// "Tue, 15 Dec 2026 23:02:39 +0545": the local time of `when` and its offset.
std::string mailDate(std::time_t when);

// The header lines (Date, From, Subject, To, Cc, X-Mailer), the blank line
// and the body. `bcc` never appears.
std::string messageText(const MailParameters &p, std::string_view sender, std::string_view body, std::time_t when);
