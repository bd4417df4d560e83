// Multipart form input (file uploads): parts separated by boundary lines,
// each with its headers, a blank line and its bytes.
#pragma once

#include <optional>
#include <string_view>

#include "server/form_input.h"

class FormFields;

// A part nested deeper than this is kept as plain bytes.
constexpr int kMaxMultipartNesting = 8;

// The boundary parameter of a Content-Type value: quoted, the text between
// the quotes; unquoted, the rest of the value without trailing blanks. None
// without a non-empty boundary.
std::optional<std::string_view> boundaryOf(std::string_view contentType);

// Decodes `input` as parts when it begins with the line "--" boundary, the
// boundary taken from `contentType`; false (nothing done) otherwise. Part
// contents stay where they are in `input`: the byte behind each content is
// overwritten with its terminating NUL.
//
// A part named by a Content-Disposition of form-data or inline with a name
// parameter becomes the field of that name: a String of its bytes, or an
// upload tuple (filename, Content-Type, contents, optional Content-Range and
// Content-Transfer-Encoding) when it has a filename parameter. A part whose
// Content-Type carries its own boundary holds a nested multipart: its field
// becomes a tuple with one positional String or upload tuple per inner part.
// A part whose closing boundary never arrives is dropped.
bool decodeMultipart(FormFields &fields, InputBytes input, std::optional<std::string_view> contentType);
