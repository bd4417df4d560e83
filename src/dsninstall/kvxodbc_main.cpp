// kvxodbc "DSN=name DBQ=file UID=user PWD=password"
// Registers the system data source through libkvxodbc.so and exits with the
// result of InstallKorvexDSN, for installers and scripts.
#include <cstdio>

#include "core/program_info.h"
#include "korvex/kvxodbc_api.h"

namespace {

constexpr const char *kResultTexts[] = {
    nullptr,
    "kvxodbc: adding the data source failed\n",
    "kvxodbc: no ODBC driver for .mdb files is installed\n",
    nullptr,
    "usage: kvxodbc \"DSN=name DBQ=file UID=user PWD=password\"\n",
};

constexpr char kHelp[] =
    "usage: kvxodbc \"DSN=name DBQ=file UID=user PWD=password\"\n"
    "Adds a system ODBC data source for an .mdb file, with the first installed driver for .mdb files\n"
    "(by its FileExtns, else by its name). The four keys come in this order; there are no defaults.\n"
    "  --help, --version\n"
    "Exit status: 0 added, 3 replaced, 1 adding failed, 2 no driver, 4 a key missing or out of order.\n";

} // namespace

int main(int argc, char **argv) {
  if (answeredHelpOrVersion(argc, argv, "kvxodbc", kHelp)) return 0;
  int result = InstallKorvexDSN(nullptr, nullptr, argc > 1 ? argv[1] : "");
  if (result >= 0 && result < 5 && kResultTexts[result] != nullptr)
    std::fputs(kResultTexts[result], stderr);
  return result;
}
