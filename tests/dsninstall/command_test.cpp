// The kvxodbc command and the export of libkvxodbc.so, as installers use them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dsninstall/odbc_sandbox.h"
#include "korvex/kvxodbc_api.h"

extern char **environ;

namespace {

std::string binary(const char *name) { return std::string(std::getenv("KORVEX_BIN")) + "/" + name; }

// Runs kvxodbc with `arguments` and returns its exit status (-1 when it did not exit).
int runKvxodbc(const std::vector<std::string> &arguments) {
  std::string program = binary("kvxodbc");
  std::vector<char *> argv{program.data()};
  std::vector<std::string> copies(arguments);
  for (std::string &argument : copies)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(Command, ExitsWithTheResult) {
  sandbox::reset(sandbox::kMdbToolsDriver);
  EXPECT_EQ(runKvxodbc({"DSN=KorvexData DBQ=/srv/k.mdb UID=admin PWD=secret"}), 0);
  EXPECT_EQ(runKvxodbc({"DSN=korvexdata DBQ=/srv/k.mdb UID=admin PWD=secret"}), 3);
  EXPECT_EQ(sandbox::systemDataSources(), (std::map<std::string, std::string>{{"korvexdata", "MDBTools"}}));
  EXPECT_EQ(runKvxodbc({"DBQ=/srv/k.mdb DSN=KorvexData UID=admin PWD=secret"}), 4);
  EXPECT_EQ(runKvxodbc({}), 4);
  // Only the first argument is the attribute text.
  EXPECT_EQ(runKvxodbc({"DSN=KorvexData", "DBQ=/srv/k.mdb", "UID=admin", "PWD=secret"}), 4);

  std::filesystem::remove(sandbox::path("odbc.ini"));
  std::filesystem::create_directory(sandbox::path("odbc.ini"));
  EXPECT_EQ(runKvxodbc({"DSN=KorvexData DBQ=/srv/k.mdb UID=admin PWD=secret"}), 1);

  sandbox::reset(sandbox::kSqliteDriver);
  EXPECT_EQ(runKvxodbc({"DSN=KorvexData DBQ=/srv/k.mdb UID=admin PWD=secret"}), 2);
}

TEST(Command, LibraryExportsInstallKorvexDSNByItsCName) {
  sandbox::reset(sandbox::kMdbToolsDriver);
  void *library = dlopen(binary("libkvxodbc.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto install = reinterpret_cast<InstallKorvexDSNFn>(dlsym(library, "InstallKorvexDSN"));
  ASSERT_NE(install, nullptr);
  // The first two arguments are ignored, whatever they hold.
  int unused = 0;
  EXPECT_EQ(install(&unused, &unused, "DSN=KorvexData DBQ=/srv/k.mdb UID=u PWD=p"), KVXODBC_ADDED);
  EXPECT_EQ(install(nullptr, nullptr, nullptr), KVXODBC_BAD_ATTRIBUTES);
  // Left loaded, as by an installer: the library keeps odbcinst loaded for good.
}

} // namespace
