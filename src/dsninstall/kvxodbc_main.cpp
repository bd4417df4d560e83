// kvxodbc "DSN=name DBQ=file UID=user PWD=password"
// Registers the system data source through libkvxodbc.so and exits with the
// result of InstallKorvexDSN, for installers and scripts.
#include <cstdio>

#include "korvex/kvxodbc_api.h"

namespace {

constexpr const char *kResultTexts[] = {
    nullptr,
    "kvxodbc: adding the data source failed\n",
    "kvxodbc: no ODBC driver for .mdb files is installed\n",
    nullptr,
    "usage: kvxodbc \"DSN=name DBQ=file UID=user PWD=password\"\n",
};

} // namespace

int main(int argc, char **argv) {
  int result = InstallKorvexDSN(nullptr, nullptr, argc > 1 ? argv[1] : "");
  if (result >= 0 && result < 5 && kResultTexts[result] != nullptr)
    std::fputs(kResultTexts[result], stderr);
  return result;
}
