// Finding a file along a ";"-separated list of directories (the include path).
#pragma once

#include <string>
#include <string_view>

enum class SearchStatus { Found, NotFound, TooLong, Illegal };

struct SearchResult {
  SearchStatus status;
  std::string path; // the file found
};

// The texts of the search results, as messages show them.
const char *searchStatusText(SearchStatus status);

// Looks for `name` in each directory of `directories` in order (empty
// elements are skipped); an absolute name is tried as it is. Only regular
// files count. A name that is empty or holds a NUL byte is Illegal; a
// candidate path too long for the system is TooLong when nothing is found.
SearchResult searchPath(std::string_view directories, std::string_view name);
