#include "debug/edit_permission.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/abort.h"
#include "core/configuration.h"
#include "core/context.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

std::string permissionPath(const std::string &pagePath) {
  std::size_t slash = pagePath.rfind('/');
  return (slash == std::string::npos ? std::string("./") : pagePath.substr(0, slash + 1)) + kEditPermissionFile;
}

int permissionSeconds(const Configuration &config) {
  // An unset option becomes 0, which checkEditPermission takes as switched off.
  int seconds = config.number(Option::Editpermission);
  return seconds == kUnsetNumber ? 0 : seconds;
}

} // namespace

void writeEditPermission(RequestContext &ctx, const std::string &pagePath) {
  File file(std::fopen(permissionPath(pagePath).c_str(), "w"), std::fclose);
  if (!file) {
    writeErrorLog(ctx, std::string("korvex could not write file .korvexeditperm (") + std::strerror(errno) + ")");
    return;
  }
  const Environment &env = *ctx.env;
  std::fprintf(file.get(), "%s %lld %s %s\n", pagePath.c_str(), static_cast<long long>(time(nullptr)),
               env.clientAddress.c_str(), env.remoteUser.c_str());
}

bool checkEditPermission(const Configuration &config, const std::string &pagePath, const std::string &address,
                         std::string &user) {
  int seconds = permissionSeconds(config);
  if (seconds <= 0) return false;
  File file(std::fopen(permissionPath(pagePath).c_str(), "r"), std::fclose);
  if (!file) return false;
  char path[201] = "", client[201] = "", name[31] = "";
  long long written = 0;
  // The widths leave room for the terminator: 200 characters in 201 bytes. Without a remote user
  // three fields are read, which is enough.
  int fields = std::fscanf(file.get(), "%200s %lld %200s %30s", path, &written, client, name);
  if (fields < 3) return false;
  // Set before the comparison, so `user` means something only when the result is true.
  user = fields == 4 ? name : "";
  return pagePath == path && address == client && time(nullptr) - written < seconds;
}
