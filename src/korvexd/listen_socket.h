// The sockets korvexd listens on: unix:/path or HOST:PORT.
#pragma once

#include <string>

// The bound and listening socket, which does not block, and its real
// address in `shown` (a port 0 made real); -1 with the reason printed.
// `option` is the setting that names the address.
int listenOn(const std::string &address, std::string &shown, const char *option);
