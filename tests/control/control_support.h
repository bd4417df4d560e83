// Helpers of the control program's tests: throw-away directories, files,
// ports and a plain HTTP client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct TempDirectory {
  std::filesystem::path path;
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory &) = delete;
  TempDirectory &operator=(const TempDirectory &) = delete;
};

void writeFile(const std::filesystem::path &path, const std::string &content);
std::string readFile(const std::filesystem::path &path);

// A port nothing listens on right now.
unsigned short freePort();
bool portIsFree(unsigned short port);

// A socket bound and listening on a free port, holding it taken.
struct TakenPort {
  int socket = -1;
  unsigned short port = 0;
  TakenPort();
  ~TakenPort();
};

// `request` to 127.0.0.1:port; the whole response, or "" when the
// connection was refused.
// A slow client (`slowReaderMs` > 0) has a small receive buffer and waits
// that long before it reads, so the server's output cannot all go at once.
std::string httpExchange(unsigned short port, const std::string &request, int slowReaderMs = 0);
// "GET path HTTP/1.0", as httpExchange.
std::string httpGet(unsigned short port, const std::string &path, int slowReaderMs = 0);
std::string responseBody(const std::string &response);

// The port of a "listening on port N" line, the first line a running
// zumbreld writes; 0 when the line is not one (or none came).
unsigned short listeningPort(const std::optional<std::string> &line);

// The directory of the built programs (KORVEX_BIN).
std::filesystem::path binDirectory();
