// Form input: the query string of a GET or the body of a POST (URL-encoded
// or a multipart upload) and the request's cookies, decoded into the form
// tuple `ff` before a page runs.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/value.h"

struct RequestContext;
class FormFields;

constexpr char kJsonField[] = "_json";
constexpr char kJsonBodyError[] = "JSON request body: ";

// Reads the form source whole and decodes it into a new `ff` tuple (room for
// 20 fields), then adds the cookies (decodeCookies). A JSON body (a POST or
// PUT with Content-Type application/json) is not form fields: its value is
// the field `_json`, and a body that does not decode ends the page with the
// run-time error "JSON request body: " and the reason. A POST or PUT without
// Content-Length ends the request; a body shorter than announced ends where
// the connection stops delivering.
Value decodeFormInput(RequestContext &ctx);


// Puts the cookies of the Cookie header into the field `_cookie` of `ff`, a
// tuple with one String per cookie. Whatever `_cookie` held before is
// dropped, so that only the request's own cookies appear under that name;
// without cookies there is no `_cookie` field.
void decodeCookies(RequestContext &ctx, Value &ff);


// The innermost source read to its end into pool memory: `length` bytes and
// a NUL behind them; at most 0x7fffffff bytes are kept. `expected` is only
// a hint for the first reservation.
struct InputBytes {
  char *bytes;
  std::size_t length;
};
InputBytes readWholeSource(RequestContext &ctx, std::size_t expected);
