// The control program's settings in HOME/zumbreld.ini: the section "common"
// (port, listening address, document roots, virtual directory, access list,
// user, largest request body) and the section "websites" (the known document
// roots of the options dialog).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr char kSettingsFileName[] = "zumbreld.ini";
constexpr unsigned short kDefaultPort = 81;
constexpr char kDefaultBindAddress[] = "127.0.0.1";
constexpr long long kDefaultMaxBody = 100LL * 1024 * 1024;

// Whether the text is an IPv4 address in dotted form.
bool isIpv4Address(const std::string &text);
// A size in bytes written as a decimal number; none for anything else.
std::optional<long long> parseByteCount(std::string_view text);

struct ControlSettings {
  unsigned short port = kDefaultPort;
  std::string documentRoot;       // DOCROOT
  std::string systemDocumentRoot; // KORVEXDOCROOT
  std::string virtualDirectory = "/korvex2.0";
  std::string accessList = "*";
  std::string user;
  // The address listened on: loopback, so that only this machine reaches a
  // development server; "0.0.0.0" (every interface) opens it on purpose.
  std::string bindAddress = kDefaultBindAddress;
  // The largest request body in bytes; a POST or PUT announcing more gets 413.
  long long maxBody = kDefaultMaxBody;
};

// What zumbreld.ini holds, with the defaults for missing keys, and the
// values that could not be used (each as a line for the user).
struct SettingsRead {
  ControlSettings settings;
  std::vector<std::string> problems;
};

// The defaults: both document roots are HOME/htdocs.
ControlSettings defaultSettings(const std::filesystem::path &home);

SettingsRead readCommonSettings(const std::filesystem::path &home);

// Writes the six keys of "common" (BIND and MAXBODY are only read: they are
// set by hand), keeping everything else in the file; false when the file
// could not be written (errno tells why).
bool writeCommonSettings(const std::filesystem::path &home, const ControlSettings &settings);

// The known document roots: DOCROOTS entries, a missing DOCROOTn standing for
// `currentDocroot`. Relative entries are resolved against HOME.
std::vector<std::string> readWebsites(const std::filesystem::path &home, std::string_view currentDocroot);

bool writeWebsites(const std::filesystem::path &home, const std::vector<std::string> &documentRoots);

// A directory as the program uses it: a relative one is taken relative to
// HOME; the result is absolute and without "." and ".." steps or a trailing
// "/". An empty text stays empty.
std::string resolveAgainstHome(const std::filesystem::path &home, std::string_view directory);

// The document roots resolved against HOME (what SetParams and the window get).
ControlSettings resolvedSettings(const std::filesystem::path &home, ControlSettings settings);
