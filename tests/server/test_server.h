// A server running in this process on a free port, with its own event loop
// thread, and a plain socket client to talk to it.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/poll_loop.h"

struct TestServer {
  std::filesystem::path root;     // a fresh temporary directory
  std::filesystem::path docroot;  // root/htdocs
  std::filesystem::path sysroot;  // root/sysdocs
  std::filesystem::path home;     // root/home: the control program's directory (global korvex.ini)
  std::vector<std::string> messages; // message boxes shown by the library
  unsigned short requestedPort = 0; // the port given to SetParams
  const char *bindAddress = "127.0.0.1"; // given to SetBindAddress
  unsigned short port = 0;          // the port listened on

  TestServer();
  ~TestServer();

  // SetParams + StartServer on requestedPort, then the loop thread; false when the
  // start failed.
  bool start(const char *access = "*", const char *virtualDir = "/korvex2.0", const char *user = "tester");
  void stop();
  void writeFile(const std::string &relative, const std::string &content) const;
  // The global korvex.ini beside the control program.
  void writeGlobalIni(const std::string &content) const;
  std::string readFile(const std::string &relative) const;
  // The access log's lines so far.
  std::vector<std::string> accessLog() const;
  // Waits up to 5 seconds for the access log to hold `count` lines.
  std::vector<std::string> waitForAccessLog(size_t count) const;

private:
  PollLoop loop_;
  mutable std::mutex accessMutex_;
  std::vector<std::string> accessLines_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Connects to 127.0.0.1:port; -1 on failure.
int connectTo(unsigned short port);
// Connects from the local address `source` (null: any) to destination:port;
// -1 on failure. Every 127.x.x.x address is this machine's.
int connectFrom(const char *source, const char *destination, unsigned short port);
// One request sent from `source` to 127.0.0.1:port; everything the server
// sent until it closed.
std::string roundTripFrom(const char *source, unsigned short port, const std::string &request);
// Sends every piece (pausing between them), shuts the write side, and returns
// everything the server sent until it closed.
std::string roundTrip(unsigned short port, const std::vector<std::string> &pieces, int pauseMs = 0);
std::string roundTrip(unsigned short port, const std::string &request);
// Reads until the peer closes.
std::string readAll(int socket);
// The value of a header line in a response, or "" when absent.
std::string headerOf(const std::string &response, const std::string &name);
std::string bodyOf(const std::string &response);
// Runs a program with these arguments (each passed as one word) and returns
// what it wrote to standard output and its exit status.
struct CommandResult {
  std::string output;
  int status;
};
CommandResult runCommand(const std::string &program, const std::vector<std::string> &arguments);
std::string curl(const std::vector<std::string> &arguments);
