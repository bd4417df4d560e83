// The edit-permission file: after a component editor request from a
// developer, the page editor on the same machine may fetch the page for
// editing for `editpermission` seconds without being allowed to debug.
#pragma once

#include <string>

struct RequestContext;
struct Configuration;

constexpr char kEditPermissionFile[] = ".korvexeditperm";

// Writes ".korvexeditperm" in the page's directory: the page, the time, the
// client address and the remote user. A failure goes to the error log.
void writeEditPermission(RequestContext &ctx, const std::string &pagePath);

// Whether the file grants this page to this address, written less than
// `editpermission` seconds ago; `user` gets the user it names.
bool checkEditPermission(const Configuration &config, const std::string &pagePath, const std::string &address,
                         std::string &user);
