// The configuration record a page runs under, its options and their merging.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class OptionType : uint8_t { Text, Switch, Number, Isolation, IncludePath };

// Options in the order of the option table; the names of each option are in
// kOptionTable (grep ORDER OPTION if you change these).
enum class Option : uint8_t {
  User, Passwd, Name, Datasource, Write, Optconn, Include, Access, Override, Includeall,
  Memlimit, Timelimit, Sessiondir, Sessionipcheck, Debugip, Debuguser, Debugdir, Admin,
  Secure, Errorlog, Mailservice, Mailprofile, Mailpassword, Mailusemapi, Sendmailprog,
  Germanchar, Shelltemp, Autocommit, Isolation, Debugwindow, Debugpath, Message, Compat,
  Secret, Compeditdir, Compeditpath, Compeditperm, Editpermission, Dbserialize, Errorrc,
  Lib, Codepath, Dbpool, Dbreset, Sessionstore, Sessiondsn, Sessionuser, Sessionpasswd,
  Allowedhosts, Md5tickets, Debugcookiehours, Httpallow, Httpanswerlimit, Httpcafile,
  Profile, Count
};
constexpr size_t kOptionCount = static_cast<size_t>(Option::Count);

struct OptionInfo {
  Option option;
  OptionType type;
  std::array<const char *, 3> names; // canonical name first, then aliases; unused entries null
  const char *overrideSpelling;      // as "Invalid override: " names it; null for include/override
};

// The value of one option; `set` is false while the option is unset.
struct OptionValue {
  bool set = false;
  std::string text; // Text, IncludePath
  int number = 0;   // Switch (0/1), Number, Isolation (0..4)
};

struct Configuration {
  std::array<OptionValue, kOptionCount> values;
  std::string fileName;                           // the korvex.ini it came from
  std::optional<std::string> includePathComplaint;
  std::optional<std::string> overrideComplaint;
  bool global = false;                            // from the control program's directory

  const OptionValue &operator[](Option o) const { return values[static_cast<size_t>(o)]; }
  OptionValue &operator[](Option o) { return values[static_cast<size_t>(o)]; }

  // A set text, or none.
  std::optional<std::string_view> text(Option o) const;
  // A switch: unset counts as off, except `secure` and `mailusemapi`.
  bool on(Option o) const;
  // A number, or kUnsetNumber.
  int number(Option o) const;

  std::string_view errorlog() const { return text(Option::Errorlog).value_or(""); }
  std::optional<std::string_view> admin() const { return text(Option::Admin); }
  // `lib` and `codepath`: the value "off" means none.
  std::optional<std::string_view> libPage() const;
  std::optional<std::string_view> codePath() const;
};

constexpr int kUnsetNumber = INT_MIN;

const OptionInfo &optionInfo(Option o);
// Finds an option by any of its names, ignoring case.
std::optional<Option> findOption(std::string_view name);
// The isolation level of a word (ignoring case), or none.
std::optional<int> isolationLevel(std::string_view word);
const char *isolationWord(int level);

// Parses a value as the option's type; false for an unknown isolation word.
bool setOptionFromText(Configuration &config, Option option, std::string_view value);

// Merges `next` into `base` under the override rules.
void mergeConfiguration(Configuration &base, const Configuration &next);
// Applies the defaults to every option still unset.
void applyDefaults(Configuration &config);
