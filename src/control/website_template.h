// Filling a new document root from the template directory "newwebsite".
#pragma once

#include <filesystem>

constexpr char kWebsiteTemplateDirectory[] = "newwebsite";

// Copies every entry of `from` into `to`, creating subdirectories and filling
// them recursively. A file already in `to` is first moved aside to the same
// name plus ".bak"; when that backup cannot be made (an older ".bak" is in
// the way, or the move fails) the existing file is kept and the template's
// file skipped, so nothing of the user's is lost. Failures go unreported: the
// copy goes on with the next entry.
void copyWebsiteTemplate(const std::filesystem::path &from, const std::filesystem::path &to);
