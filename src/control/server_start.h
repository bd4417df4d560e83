// Starting and stopping the listener of a bound server library, the same in
// both modes of the control program.
#pragma once

#include <filesystem>
#include <optional>

#include "control/control_settings.h"
#include "control/server_library.h"

// SetParams with `settings` (document roots already resolved), StartServer,
// then the nine shortcut files in HOME with the port listened on. Returns that
// port, or nullopt when the library could not start (it has said why).
std::optional<unsigned short> startListening(const ServerLibrary &library, const ControlSettings &settings,
                                             const std::filesystem::path &home);

// The line a failed write of a settings or shortcut file leaves on standard error.
void reportWriteFailure(const std::filesystem::path &file);
