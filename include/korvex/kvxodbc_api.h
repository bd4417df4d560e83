// The one entry point of libkvxodbc.so: registers an ODBC system data source
// for an Access (.mdb) database file.
#ifndef KORVEX_KVXODBC_API_H
#define KORVEX_KVXODBC_API_H

#ifdef __cplusplus
extern "C" {
#endif

// Results of InstallKorvexDSN.
enum {
  KVXODBC_ADDED = 0,          // the data source was added
  KVXODBC_ADD_FAILED = 1,     // adding the data source failed
  KVXODBC_NO_MDB_DRIVER = 2,  // no ODBC driver for .mdb files is installed
  KVXODBC_REPLACED = 3,       // one of that name existed, was removed, and the new one added
  KVXODBC_BAD_ATTRIBUTES = 4, // a key is missing or out of order, or the text is too long
};

// `window` and `instance` are ignored; they let the function be called like a
// command-line entry point. `attributes` is "DSN=name DBQ=file UID=user PWD=password":
// the four keys in this order, each separated from the previous value by one
// character (normally a blank or ";").
typedef int (*InstallKorvexDSNFn)(void *window, void *instance, const char *attributes);

__attribute__((visibility("default"))) int InstallKorvexDSN(void *window, void *instance,
                                                            const char *attributes);

#ifdef __cplusplus
}
#endif

#endif
