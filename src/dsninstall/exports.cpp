// The library's one entry point. No exception may leave it: it is called from
// C and through dlsym.
#include "dsninstall/install_dsn.h"
#include "dsninstall/odbc_installer.h"

extern "C" int InstallKorvexDSN(void *window, void *instance, const char *attributes) {
  try {
    return static_cast<int>(installDataSource(attributes, odbcInstaller()));
  } catch (...) {
    return KVXODBC_ADD_FAILED;
  }
}
