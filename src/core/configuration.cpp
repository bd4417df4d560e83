#include "core/configuration.h"

#include <cstdlib>

#include "core/general.h"
#include "core/system_paths.h"

namespace {

using O = Option;
using T = OptionType;

// ORDER OPTION: one row per Option, in enum order.
constexpr OptionInfo kOptionTable[] = {
    {O::User, T::Text, {"user"}, "user"},
    {O::Passwd, T::Text, {"passwd", "password"}, "passwd"},
    {O::Name, T::Text, {"name", "dbname"}, "name"},
    {O::Datasource, T::Text, {"datasource", "dbhost", "host"}, "host"},
    {O::Write, T::Switch, {"write", "dbwrite", "allowwrite"}, "allowWrite"},
    {O::Optconn, T::Switch, {"optconn", "optimizeconnect"}, "optimizeConnect"},
    {O::Include, T::IncludePath, {"include", "includepath"}, nullptr},
    {O::Access, T::Switch, {"access", "allowaccess"}, "allowAccess"},
    {O::Override, T::Switch, {"override", "allowoverride"}, nullptr},
    {O::Includeall, T::Switch, {"includeall", "symlink", "linksallowed"}, "linksAllowed"},
    {O::Memlimit, T::Number, {"memlimit"}, "memlimit"},
    {O::Timelimit, T::Number, {"timelimit"}, "timelimit"},
    {O::Sessiondir, T::Text, {"sessiondir"}, "sessionDir"},
    {O::Sessionipcheck, T::Switch, {"sessionipcheck"}, "sessionIpCheck"},
    {O::Debugip, T::Text, {"debugip"}, "debugIp"},
    {O::Debuguser, T::Text, {"debuguser"}, "debugUser"},
    {O::Debugdir, T::Text, {"debugdir"}, "debugDir"},
    {O::Admin, T::Text, {"admin"}, "admin"},
    {O::Secure, T::Switch, {"secure"}, "secure"},
    {O::Errorlog, T::Text, {"errorlog"}, "errorlog"},
    {O::Mailservice, T::Text, {"mailservice"}, "mailservice"},
    {O::Mailprofile, T::Text, {"mailprofile"}, "mailprofile"},
    {O::Mailpassword, T::Text, {"mailpassword"}, "mailpassword"},
    {O::Mailusemapi, T::Switch, {"mailusemapi"}, "mailusemapi"},
    {O::Sendmailprog, T::Text, {"sendmailprog"}, "sendmailprog"},
    {O::Germanchar, T::Switch, {"germanchar"}, "germanchar"},
    {O::Shelltemp, T::Text, {"shelltemp"}, "shelltemp"},
    {O::Autocommit, T::Switch, {"autocommit"}, "autocommit"},
    {O::Isolation, T::Isolation, {"isolation"}, "isolation"},
    {O::Debugwindow, T::Switch, {"debugwindow"}, "debugwindow"},
    {O::Debugpath, T::Text, {"debugpath"}, "debugpath"},
    {O::Message, T::Switch, {"message"}, "message"},
    {O::Compat, T::Number, {"compat"}, "compat"},
    {O::Secret, T::Text, {"secret"}, "secret"},
    {O::Compeditdir, T::Text, {"compeditdir"}, "compeditdir"},
    {O::Compeditpath, T::Text, {"compeditpath"}, "compeditpath"},
    {O::Compeditperm, T::Text, {"compeditperm"}, "compeditperm"},
    {O::Editpermission, T::Number, {"editpermission"}, "editpermission"},
    {O::Dbserialize, T::Switch, {"dbserialize"}, "dbserialize"},
    {O::Errorrc, T::Number, {"errorrc"}, "errorrc"},
    {O::Lib, T::Text, {"lib"}, "lib"},
    {O::Codepath, T::Text, {"codepath"}, "codepath"},
    {O::Dbpool, T::Switch, {"dbpool"}, "dbpool"},
    {O::Dbreset, T::Text, {"dbreset"}, "dbreset"},
    {O::Sessionstore, T::Text, {"sessionstore"}, "sessionStore"},
    {O::Sessiondsn, T::Text, {"sessiondsn", "sessiondatasource"}, "sessionDsn"},
    {O::Sessionuser, T::Text, {"sessionuser"}, "sessionUser"},
    {O::Sessionpasswd, T::Text, {"sessionpasswd", "sessionpassword"}, "sessionPasswd"},
    {O::Allowedhosts, T::Text, {"allowedhosts"}, "allowedHosts"},
    {O::Md5tickets, T::Switch, {"md5tickets"}, "md5Tickets"},
    {O::Debugcookiehours, T::Number, {"debugcookiehours"}, "debugCookieHours"},
    {O::Httpallow, T::Text, {"httpallow"}, "httpAllow"},
    {O::Httpanswerlimit, T::Number, {"httpanswerlimit"}, "httpAnswerLimit"},
    {O::Httpcafile, T::Text, {"httpcafile"}, "httpCaFile"},
    {O::Profile, T::Switch, {"profile"}, "profile"},
};
static_assert(std::size(kOptionTable) == kOptionCount);

constexpr const char *kIsolationWords[] = {"DEFAULT", "READ_UNCOMMITTED", "READ_COMMITTED", "REPEATABLE_READ",
                                           "SERIALIZABLE"};


bool switchValue(std::string_view value) {
  for (const char *word : {"T", "on", "yes", "true"})
    if (equalsIgnoringCase(value, word)) return true;
  return value == "1";
}

// Leading decimal digits (after an optional sign); no digits gives 0.
int numberValue(std::string_view value) {
  std::string text(value);
  long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n <= INT_MIN) return INT_MIN + 1; // INT_MIN itself means unset
  return static_cast<int>(n);
}

bool isOffWord(std::string_view value) { return equalsIgnoringCase(value, "off"); }

// `secure` and `mailusemapi` stay on unless a value plainly says off.
bool explicitlyOff(std::string_view value) {
  for (const char *word : {"F", "off", "no", "false", "0"})
    if (equalsIgnoringCase(value, word)) return true;
  return false;
}

} // namespace

const OptionInfo &optionInfo(Option o) { return kOptionTable[static_cast<size_t>(o)]; }

std::optional<Option> findOption(std::string_view name) {
  for (const OptionInfo &info : kOptionTable)
    for (const char *candidate : info.names)
      if (candidate && equalsIgnoringCase(name, candidate)) return info.option;
  return std::nullopt;
}

std::optional<int> isolationLevel(std::string_view word) {
  for (int level = 0; level < 5; ++level)
    if (equalsIgnoringCase(word, kIsolationWords[level])) return level;
  return std::nullopt;
}

const char *isolationWord(int level) { return level >= 0 && level < 5 ? kIsolationWords[level] : "DEFAULT"; }

bool setOptionFromText(Configuration &config, Option option, std::string_view value) {
  OptionValue &target = config[option];
  switch (optionInfo(option).type) {
  case T::Text:
  case T::IncludePath: target.text = value; break;
  case T::Switch:
    if (option == Option::Secure || option == Option::Mailusemapi)
      target.number = !explicitlyOff(value);
    else
      target.number = switchValue(value);
    break;
  case T::Number: target.number = numberValue(value); break;
  case T::Isolation: {
    auto level = isolationLevel(value);
    if (!level) return false;
    target.number = *level;
    break;
  }
  }
  target.set = true;
  return true;
}

std::optional<std::string_view> Configuration::text(Option o) const {
  const OptionValue &v = (*this)[o];
  if (!v.set) return std::nullopt;
  return std::string_view(v.text);
}

bool Configuration::on(Option o) const {
  const OptionValue &v = (*this)[o];
  if (!v.set) return o == Option::Secure || o == Option::Mailusemapi;
  return v.number != 0;
}

int Configuration::number(Option o) const {
  const OptionValue &v = (*this)[o];
  return v.set ? v.number : kUnsetNumber;
}

std::optional<std::string_view> Configuration::libPage() const {
  auto value = text(Option::Lib);
  return value && !isOffWord(*value) ? value : std::nullopt;
}

std::optional<std::string_view> Configuration::codePath() const {
  auto value = text(Option::Codepath);
  return value && !isOffWord(*value) ? value : std::nullopt;
}

void mergeConfiguration(Configuration &base, const Configuration &next) {
  if (!next.fileName.empty()) {
    base.fileName = next.fileName;
    base.global = next.global;
  }
  if (next.includePathComplaint) base.includePathComplaint = next.includePathComplaint;
  if (next.overrideComplaint) base.overrideComplaint = next.overrideComplaint;

  const OptionValue &baseOverride = base[Option::Override];
  bool restricted = baseOverride.set && baseOverride.number == 0 && !next.global;
  for (const OptionInfo &info : kOptionTable) {
    const OptionValue &incoming = next[info.option];
    if (!incoming.set) continue;
    OptionValue &current = base[info.option];
    if (info.option == Option::Override) {
      // Once off, overriding stays off.
      if (!current.set || current.number != 0) current = incoming;
    } else if (info.option == Option::Include) {
      current.text = current.set ? incoming.text + ";" + current.text : incoming.text;
      current.set = true;
    } else if (restricted && current.set) {
      base.overrideComplaint = std::string("Invalid override: ") + info.overrideSpelling;
    } else {
      current = incoming;
    }
  }
}

void applyDefaults(Configuration &config) {
  auto text = [&](Option o, std::string value) {
    if (!config[o].set) config[o] = OptionValue{true, std::move(value), 0};
  };
  auto flag = [&](Option o, bool value) {
    if (!config[o].set) config[o] = OptionValue{true, {}, value};
  };
  text(Option::User, "");
  text(Option::Passwd, "");
  text(Option::Name, "");
  text(Option::Datasource, "");
  text(Option::Include, "");
  text(Option::Sessiondir, systemTempDirectory());
  text(Option::Shelltemp, systemTempDirectory());
  flag(Option::Write, false);
  flag(Option::Optconn, false);
  flag(Option::Access, true);
  flag(Option::Override, true);
  flag(Option::Includeall, true);
  flag(Option::Autocommit, true);
  flag(Option::Dbpool, true);
  if (!config[Option::Isolation].set) config[Option::Isolation] = OptionValue{true, {}, 0};
}
