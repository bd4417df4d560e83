// The nine browser shortcut files in HOME, in the Internet-shortcut format
// (section "InternetShortcut", key "URL"), rewritten on every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct ShortcutFile {
  std::string_view name;      // "home.url"
  bool underVirtualDirectory; // the path follows the virtual directory
  std::string_view path;      // "/index.kvx"
};

inline constexpr ShortcutFile kShortcutFiles[] = {
    {"doc.url", true, "/tutor/index.kvx"},
    {"lref.url", true, "/lref/lrtext00.kvx"},
    {"lguide.url", true, "/lguide/l_guide.kvx"},
    {"cguide.url", true, "/compguide/index.kvx"},
    {"tutorial.url", true, "/try/index.kvx"},
    {"admin.url", true, "/admin/admin.kvx"},
    {"home.url", false, "/index.kvx"},
    {"hcontrol.url", false, "/korvex.kvx?afterload=/index.kvx"},
    {"ccontrol.url", false, "/korvex.kvx?afterload=back"},
};

// The host the shortcuts name: localhost when the listener takes loopback
// connections (bound to a 127.x.x.x address or to every interface), else the
// address it is bound to.
std::string shortcutHost(std::string_view bindAddress);

std::string shortcutUrl(const ShortcutFile &file, std::string_view host, unsigned short port,
                        std::string_view virtualDirectory);

// Writes all nine files; false when one of them could not be written.
bool writeShortcutFiles(const std::filesystem::path &home, std::string_view host, unsigned short port,
                        std::string_view virtualDirectory);

// The URL a shortcut file holds; nullopt when it has none.
std::optional<std::string> readShortcutUrl(const std::filesystem::path &file);
