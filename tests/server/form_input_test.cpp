// Form, cookie and upload input decoded into the form tuple.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/abort.h"
#include "core/body.h"
#include "core/collected_body.h"
#include "core/context.h"
#include "core/positions.h"
#include "core/system_paths.h"
#include "core/value.h"
#include "frontend/input_source.h"
#include "server/context_setup.h"
#include "server/form_input.h"
#include "server/request_head.h"

namespace {

using namespace std::string_literals;

// {name:value,...} with positional fields shown without a name; Strings in
// quotes with CR, LF and NUL escaped. Names show their first spelling in the
// request: the upload field Content-Type is known as "Content-type" before
// any form arrives.
std::string escaped(const char *bytes, size_t length) {
  // The loop runs to length rather than to the first NUL, so a String such as "1\0b" shows all
  // three of its bytes and a cut value can't pass for a whole one.
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    out += c == '\r' ? "\\r"s : c == '\n' ? "\\n"s : c == '\0' ? "\\0"s : std::string(1, c);
  }
  return out;
}

// Renders a decoded Value as one line of text that the tests compare with a literal. Tuples
// recurse, so field order, nesting and names are all part of what is compared.
std::string show(const RequestContext &ctx, const Value &v) {
  switch (v.type) {
  case ValueType::String: {
    std::string out = "\"" + escaped(v.bytes, v.length);
    // Looks one byte past the length: a decoded String must have a NUL there that its length
    // doesn't count. A missing one puts a marker in the output, which makes the comparison fail.
    if (v.bytes && v.bytes[v.length] != '\0') out += "<no NUL>";
    return out + "\"";
  }
  case ValueType::Integer: return std::to_string(v.integer);
  case ValueType::Null: return "null";
  case ValueType::Tuple: {
    std::string out = "{";
    for (std::int32_t i = 0; i < v.tuple->count; ++i) {
      const Field &f = v.tuple->fields[i];
      if (i) out += ",";
      // An ident of 0 marks a positional field, so only its value is shown. That is how {"x","y"}
      // differs from {a:"x",b:"y"}.
      if (f.ident) out += escaped(identText(ctx, f.ident), identLength(ctx, f.ident)) + ":";
      out += show(ctx, f.value);
    }
    return out + "}";
  }
  // A type the form decoder isn't expected to produce becomes a question mark, which fails the
  // comparison instead of stopping the test.
  default: return "?";
  }
}

// A request as the listener hands it over: the head and whatever part of the
// body came with it in one buffer.
struct Request {
  // The parser gets the address of this string, not a copy, so the text must live as long as the
  // context. Members are destroyed in reverse order, so the context goes first.
  std::string bytes;
  std::unique_ptr<RequestContext> ctx = createContext();

  // EXPECT is used because gtest's ASSERT macros can't be used in a constructor. After a head that
  // doesn't parse, the failure is recorded and the test still goes on to decode.
  explicit Request(std::string received) : bytes(std::move(received)) {
    EXPECT_TRUE(parseRequestHead(*ctx, bytes.data(), bytes.size())) << bytes;
  }
  std::string decode() { return show(*ctx, decodeFormInput(*ctx)); }
};

// Headers passed in must end with CR LF themselves, because the text added after them is just the
// blank line that ends the head. An empty query still leaves the question mark in the URL.
std::string get(const std::string &query, const std::string &headers = "") {
  return Request("GET /p.kvx?" + query + " HTTP/1.0\r\n" + headers + "\r\n").decode();
}

// Content-Length is worked out from the body here, so callers pass only other headers. Tests that
// need a wrong or absent length build a Request directly.
std::string post(const std::string &body, const std::string &headers = "") {
  return Request("POST /p.kvx HTTP/1.0\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body)
      .decode();
}

// Plain C strings end at the first NUL, so rows can hold a NUL only in encoded form, such as %00.
// Inputs with raw NUL bytes need a std::string with an explicit length.
struct Case {
  const char *input;
  const char *expected;
};

// Names are matched without regard to case and the last value wins, but names are not decoded:
// a+b%20 stays as it is. A dot opens a nested tuple, and an empty name after a dot adds a
// positional field. A semicolon ends a value but not a name, so x=1;y=2 gives two fields and x;y=2
// gives one. In a value, %0D%0A becomes a single line feed, and a percent sign without two hex
// digits stays as text. Assigning p.q after p replaces the String with a tuple, and the reverse
// order replaces the tuple.
TEST(FormInput, QueryStrings) {
  const Case cases[] = {
      {"a=1&b=x+y%21", R"({a:"1",b:"x y!"})"},
      {"a&b=", R"({a:"",b:""})"},
      {"A=1&a=2", R"({A:"2"})"},
      {"p.q=1&p.r=2", R"({p:{q:"1",r:"2"}})"},
      {"x=1;y=2", R"({x:"1",y:"2"})"},
      {"x;y=2", R"({x;y:"2"})"},
      {"a.=x&a.=y", R"({a:{"x","y"}})"},
      {"a.b.c=1", R"({a:{b:{c:"1"}}})"},
      {"p=1&p.q=2", R"({p:{q:"2"}})"},
      {"p.q=2&p=1", R"({p:"1"})"},
      {"a=%41%4a%4A", R"({a:"AJJ"})"},
      {"a=x%0D%0Ay", R"({a:"x\ny"})"},
      {"a=1%00b", R"({a:"1\0b"})"},
      {"a=50%", R"({a:"50%"})"},
      {"a=%4", R"({a:"%4"})"},
      {"a=%zz%", R"({a:"%zz%"})"},
      {"a=1&amp;b=2", R"({a:"1",b:"2"})"},
      {"a+b%20=1", R"({a+b%20:"1"})"},
      {"=x&.y=1&&", R"({x:"",y:"1"})"},
      {"a..b=1", R"({a:{{b:"1"}}})"},
      {"", "{}"},
  };
  for (const Case &c : cases) EXPECT_EQ(get(c.input), c.expected) << c.input;
}

TEST(FormInput, GetWithoutQueryStringIsEmpty) {
  // Here the URL has no question mark at all, unlike the empty row above, where the question mark
  // is present with nothing behind it.
  EXPECT_EQ(Request("GET /p.kvx HTTP/1.0\r\n\r\n").decode(), "{}");
}

// Raw line feeds before a name, before an ampersand and at the end of the body leave no trace in
// the fields, while a lone carriage return inside a value stays. Percent-encoded UTF-8 comes out
// as its raw bytes.
TEST(FormInput, UrlEncodedPostBodies) {
  const Case cases[] = {
      {"a=1\n&b=2\n", R"({a:"1",b:"2"})"},
      {"\na=x\ry", R"({a:"x\ry"})"},
      {"name=J%C3%BCrgen&note=a+%2B+b", "{name:\"J\xC3\xBCrgen\",note:\"a + b\"}"},
  };
  for (const Case &c : cases) EXPECT_EQ(post(c.input), c.expected) << c.input;
}

// A JSON body is one value, ff._json, whatever its names; the query string
// of a GET and other bodies stay form fields.
TEST(FormInput, JsonBodies) {
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {R"({"a":"1","b":[true,null,2]})", R"({_json:{a:"1",b:{?,null,2}}})"},
      {R"(["x","y"])", R"({_json:{"x","y"}})"},
      {R"("a=1&b=2")", R"({_json:"a=1&b=2"})"},
  };
  for (const Case &c : cases) EXPECT_EQ(post(c.input, json), c.expected) << c.input;
  EXPECT_EQ(post(R"({"a":1})", "Content-Type: Application/JSON ; charset=utf-8\r\n"), "{_json:{a:1}}");
  EXPECT_EQ(post(R"({"a":1})", "Content-Type: application/jsonx\r\n"), R"({{"a":1}:""})");
  EXPECT_EQ(Request("PUT /p.kvx HTTP/1.0\r\n" + json + "Content-Length: 3\r\n\r\n[1]").decode(), "{_json:{1}}");
  EXPECT_EQ(get("a=1", json), R"({a:"1"})");
}

TEST(FormInput, JsonBodyThatDoesNotDecodeEndsThePage) {
  for (const char *body : {"{\"a\":", "", "[1,]"}) {
    Request r("POST /p.kvx HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(strlen(body)) + "\r\n\r\n" + body);
    EXPECT_THROW(decodeFormInput(*r.ctx), RequestAborted) << body;
  }
}

TEST(FormInput, BodyBeyondContentLengthIsNotRead) {
  // The length of 3 covers just a=1, although the buffer holds 2345 behind it. Without that bound
  // the value would be 12345.
  Request r("POST /p.kvx HTTP/1.0\r\nContent-Length: 3\r\n\r\na=12345");
  EXPECT_EQ(r.decode(), R"({a:"1"})");
}

// With no length there is no way to tell where the body ends, so decoding aborts instead of
// returning an empty tuple, even though body bytes are in the buffer.
TEST(FormInput, PostWithoutContentLengthEndsTheRequest) {
  for (const char *method : {"POST", "PUT"}) {
    Request r(std::string(method) + " /p.kvx HTTP/1.0\r\n\r\na=1");
    EXPECT_THROW(decodeFormInput(*r.ctx), RequestAborted) << method;
  }
}

// Cookie values are taken literally, without plus or percent decoding, and split at the first
// equals sign. One space after a semicolon is skipped; a second one becomes part of the name, as
// in " b". A cookie with an empty name is dropped, and if nothing else remains there is no _cookie
// field.
TEST(FormInput, Cookies) {
  const Case cases[] = {
      {"a=1; b=2", R"({_cookie:{a:"1",b:"2"}})"},
      {"a=1;b=2", R"({_cookie:{a:"1",b:"2"}})"},
      {"a=1;  b=2", R"({_cookie:{a:"1", b:"2"}})"},
      {"a=x%20y+z", R"({_cookie:{a:"x%20y+z"}})"},
      {"a=b=c", R"({_cookie:{a:"b=c"}})"},
      {"A=1; a=2", R"({_cookie:{A:"2"}})"},
      {"flag; a=1", R"({_cookie:{flag:"",a:"1"}})"},
      {"=x; a=1", R"({_cookie:{a:"1"}})"},
      {"=x", "{}"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(get("", "Cookie: "s + c.input + "\r\n"), c.expected) << c.input;
}

TEST(FormInput, LongCookieHeaderIsReadWhole) {
  // The short cookie after the 9000 bytes shows that reading carries on past the long value rather
  // than stopping inside it.
  std::string value(9000, 'v');
  EXPECT_EQ(get("", "Cookie: a=1; long=" + value + "; z=2\r\n"), "{_cookie:{a:\"1\",long:\"" + value + "\",z:\"2\"}}");
}

// Query names under _cookie are dropped whether or not a Cookie header came, so a page finds
// nothing there that arrived as a form field. Cookies are added after the form fields, hence x
// comes first.
TEST(FormInput, CookieFieldHoldsOnlyTheRequestsCookies) {
  EXPECT_EQ(get("_cookie.debug=forged&x=1"), R"({x:"1"})");
  EXPECT_EQ(get("_cookie=forged&x=1", "Cookie: s=2\r\n"), R"({x:"1",_cookie:{s:"2"}})");
}

// Multipart bodies: CR LF line ends as browsers send them.
std::string multipart(const std::string &boundaryParameter, const std::string &body) {
  // The caller passes the whole parameter text, not just the boundary, so that tests can vary its
  // quoting and what surrounds it.
  return post(body, "Content-Type: multipart/form-data; " + boundaryParameter + "\r\n");
}

TEST(FormInput, UploadKeepsItsExactBytes) {
  // The s suffix on one piece applies to the whole joined literal, so the NUL doesn't cut the body
  // short. The --XyZ behind the x isn't at the start of a line and so belongs to the contents,
  // while the CR LF before the real boundary line does not. Plus and percent signs in title stay
  // undecoded, unlike in a URL-encoded body.
  std::string body = "--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"title\"\r\n"
                     "\r\n"
                     "Hello a+b%21\r\n"
                     "--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\tmp\\a.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n"
                     "\r\n"
                     "line1\r\nline2\r\r\n\n\0x--XyZ\r\n"s
                     "--XyZ--\r\n";
  EXPECT_EQ(multipart("boundary=XyZ", body),
            R"({title:"Hello a+b%21",file:{filename:"C:\tmp\a.bin",Content-type:"application/octet-stream",)"
            R"(contents:"line1\r\nline2\r\r\n\n\0x--XyZ"}})");
}

TEST(FormInput, UploadHeaders) {
  // An upload has filename, Content-type and contents in that order, with an empty Content-type if
  // none was sent; the optional headers follow in a fixed order. One unusable number drops the
  // whole range: 99999999999 removes Content-Range although 0 and 99 are fine.
  const Case cases[] = {
      {"Content-Range: bytes 0-99/1000\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n",
       R"({f:{filename:"a",Content-type:"text/plain",contents:"abc",)"
       R"(Content-Range:{first_byte_pos:0,last_byte_pos:99,entity_length:1000},Content-Transfer-Encoding:"binary"}})"},
      // Any order; a range that is not bytes a-b/n with Integers is left out.
      {"content-transfer-encoding: base64\r\ncontent-range: bytes 5-7/*\r\n",
       R"({f:{filename:"a",Content-type:"",contents:"abc",Content-Transfer-Encoding:"base64"}})"},
      {"Content-Range: bytes 0-99/99999999999\r\n", R"({f:{filename:"a",Content-type:"",contents:"abc"}})"},
  };
  for (const Case &c : cases) {
    // Each row's headers end with CR LF, so the CR LF that starts the next piece forms the blank
    // line before the contents.
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n"s + c.input +
                       "\r\nabc\r\n--b--\r\n";
    EXPECT_EQ(multipart("boundary=b", body), c.expected) << c.input;
  }
}

// The dispositions form-data and inline are accepted with a name, attachment is not. The closing
// boundary needs no line end after it. The last row starts with --b but its first line is --bb, so
// the whole line has to match for the body to count as multipart.
TEST(FormInput, MultipartShapes) {
  const Case cases[] = {
      // Dotted names, a quoted boundary parameter elsewhere in the line, an empty part.
      {"--b\r\nContent-Disposition: form-data; name=\"p.q\"\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: inline; name=\"p.\"\r\n\r\n\r\n--b--",
       R"({p:{q:"1",""}})"},
      // A filename parameter whose quoted text holds "; name=" does not rename the part.
      {"--b\r\nContent-Disposition: form-data; filename=\"x; name=evil\"; name=\"f\"\r\n\r\nz\r\n--b--\r\n",
       R"({f:{filename:"x; name=evil",Content-type:"",contents:"z"}})"},
      // Line feeds alone, and an empty content right after the blank line.
      {"--b\nContent-Disposition: form-data; name=\"a\"\n\n--b\nContent-Disposition: form-data; name=\"c\"\n\nv\n--b--",
       R"({a:"",c:"v"})"},
      // Parts without a usable disposition are skipped.
      {"--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\n2\r\n--b\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n3\r\n--b--",
       R"({c:"3"})"},
      // A part whose closing boundary never came is dropped; earlier parts stay.
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nhalf a fi",
       R"({a:"1"})"},
      {"--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b\r\nContent-Disp", R"({a:"1"})"},
      // Input that does not begin with the boundary line is URL-encoded.
      {"--bb\r\nx=1", R"({--bb\r\nx:"1"})"},
  };
  for (const Case &c : cases) EXPECT_EQ(multipart("boundary=b", c.input), c.expected) << c.input;
}

TEST(FormInput, BoundaryParameter) {
  // The boundary contains a semicolon, which normally separates header parameters. In quotes it
  // ends at the closing quote; without quotes it takes the rest of the header, less the trailing
  // blanks.
  std::string body = "--a;b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--a;b--\r\n";
  EXPECT_EQ(multipart("boundary=\"a;b\"", body), R"({x:"1"})");
  EXPECT_EQ(multipart("charset=x; boundary=a;b  ", body), R"({x:"1"})"); // unquoted: to the end
  EXPECT_EQ(post("--a;b\r\nx=1"), R"({--a;b\r\nx:"1"})") << "without a boundary parameter the body is URL-encoded";
}

TEST(FormInput, NestedMultipartGivesOneEntryPerInnerPart) {
  // The part named files declares its own boundary, so it becomes a tuple of positional entries
  // and its empty filename isn't kept. An inner part without a disposition adds its text as a bare
  // String. The GIF part keeps one of its two line ends, as the last belongs to the boundary. The
  // field after shows that parsing returns to the outer boundary.
  std::string body = "--AaB03x\r\n"
                     "Content-Disposition: form-data; name=\"submitter\"\r\n\r\nLarry\r\n"
                     "--AaB03x\r\n"
                     "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\n"
                     "Content-Type: multipart/mixed; boundary=BbC04y\r\n\r\n"
                     "--BbC04y\r\n"
                     "Content-Disposition: file; filename=\"file1.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n"
                     "one\r\n"
                     "--BbC04y\r\n"
                     "Content-Disposition: file; filename=\"file2.gif\"\r\n"
                     "Content-Type: image/gif\r\n"
                     "Content-Transfer-Encoding: binary\r\n\r\n"
                     "GIF\r\n\r\n"
                     "--BbC04y\r\n"
                     "Content-Type: text/plain\r\n\r\n"
                     "no disposition\r\n"
                     "--BbC04y--\r\n"
                     "--AaB03x\r\n"
                     "Content-Disposition: form-data; name=\"after\"\r\n\r\nyes\r\n"
                     "--AaB03x--\r\n";
  EXPECT_EQ(multipart("boundary=AaB03x", body),
            R"({submitter:"Larry",files:{{filename:"file1.txt",Content-type:"text/plain",contents:"one"},)"
            R"({filename:"file2.gif",Content-type:"image/gif",contents:"GIF\r\n",Content-Transfer-Encoding:"binary"},"no disposition"},)"
            R"(after:"yes"})");
}

// Hostile input ends with fields or with a clear abort, never with a crash
// or a read outside the input (the sanitizers watch).
TEST(FormInput, HostileInputIsSurvived) {
  // Builds "a." 20000 times, a name that asks for 20000 nested tuples. The 200 characters reused
  // below ask for 100 levels.
  std::string deep(20000 * 2, '.');
  for (size_t i = 0; i < deep.size(); i += 2) deep[i] = 'a';
  // Twenty parts, each opened inside the one before and all declaring the same boundary b, with
  // none of them ever closed.
  std::string nested = "--b\r\n";
  for (int i = 0; i < 20; ++i)
    nested += "Content-Disposition: form-data; name=\"x\"; filename=\"f\"\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n";
  // These are std::string because one input holds raw NUL bytes; its length of 12 is given by hand
  // and must be changed along with the text.
  const std::string inputs[] = {
      deep + "=1&" + deep.substr(0, 200) + "=2&a=3",
      std::string(300000, 'n') + "=" + std::string(300000, '%'),
      std::string("a=\0\0%\0&\0=\0;\0", 12),
      nested,
      "--b\r\n" + std::string(100000, '\r'),
      "--b\r\nContent-Disposition: form-data; name=\"" + std::string(100000, 'q'),
      "--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"\r\n\r\n\r\n--b",
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--b",
      "--b\r\n\r\n--b--",
      "--b\r\nContent-Range: bytes 99999999999999999999999-1/2\r\n"
      "Content-Disposition: form-data; name=\"a\"; filename=\"x\"\r\n\r\nz\r\n--b",
  };
  for (const std::string &input : inputs) {
    // The multipart header goes with every input, so those that don't begin with the boundary line
    // also exercise the fallback to URL-encoded. The Cookie header is malformed too.
    Request r("POST /p.kvx HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
              std::to_string(input.size()) + "\r\nCookie: ;;=;a\r\n\r\n" + input);
    // Either outcome passes, a tuple or RequestAborted. Any other exception leaves the block and
    // fails the test.
    try {
      Value ff = decodeFormInput(*r.ctx);
      EXPECT_EQ(ff.type, ValueType::Tuple);
    } catch (const RequestAborted &) {
      // too many names, or nesting deeper than the memory limit allows
    }
  }
}

TEST(FormInput, TooManyNamesEndTheRequest) {
  // The running number makes the names distinct even without regard to case: 0 gives A0a and 27
  // gives B27b.
  std::string many;
  // More names than a request may intern; first and last letters vary so
  // that the identifier table's chains stay short.
  for (int i = 0; i < 70000; ++i) many += char('A' + i % 26) + std::to_string(i) + char('a' + i / 26 % 26) + "&";
  Request r("POST /p.kvx HTTP/1.0\r\nContent-Length: " + std::to_string(many.size()) + "\r\n\r\n" + many);
  EXPECT_THROW(decodeFormInput(*r.ctx), RequestAborted);
}

TEST(FormInput, ManyNamesStayFastToAssign) {
  // Every name repeated: each assignment finds its field through the index.
  std::string body;
  // 20 rounds over 3000 names make 60000 assignments but just 3000 fields. Fields keep the order
  // of first appearance, so index 2999 is n2999, and it holds 19 from the last round.
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 3000; ++i) body += "n" + std::to_string(i) + "=" + std::to_string(round) + "&";
  Request r("POST /p.kvx HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  Value ff = decodeFormInput(*r.ctx);
  ASSERT_EQ(ff.tuple->count, 3000);
  EXPECT_EQ(show(*r.ctx, ff.tuple->fields[2999].value), R"("19")");
}

// ------------------------------------------------------- collected bodies

// What the listener collected beyond the head buffer, in the pieces it came
// in; past `memoryLimit` bytes it waits in a file.
struct CollectedPieces {
  CollectedBody body;
  // The total is added up first because prepare wants the full size before the first append.
  CollectedPieces(const std::vector<std::string> &pieces, size_t memoryLimit) {
    size_t total = 0;
    for (const std::string &piece : pieces) total += piece.size();
    EXPECT_TRUE(body.prepare(static_cast<long long>(total), memoryLimit, systemTempDirectory()));
    for (const std::string &piece : pieces) EXPECT_TRUE(body.append(piece.data(), piece.size()));
  }
};

// The head buffer holds the head and the first body bytes; the rest was
// collected in `pieces`.
std::string decodeCollected(const std::string &headers, const std::string &firstBytes,
                            const std::vector<std::string> &pieces, size_t memoryLimit = 1 << 20) {
  // Declared before the request so that it is destroyed after it: the context holds only a pointer
  // to the collected body.
  CollectedPieces collected(pieces, memoryLimit);
  // The headers must carry a Content-Length for the whole body, the first bytes and the pieces
  // together, since nothing here adds one.
  Request r("POST /p.kvx HTTP/1.0\r\n" + headers + "\r\n" + firstBytes);
  r.ctx->env->collectedBody = &collected.body;
  return r.decode();
}

TEST(FormInputCollected, BodyFromHeadBufferThenCollectedPieces) {
  std::string body = "alpha=1&beta=two+words&gamma=%7E";
  std::vector<std::string> pieces;
  // The head buffer gets "alpha" and the rest comes in threes, "=1&", "bet", "a=t" and so on, so
  // names and values are split across reads. These 27 bytes fit the first limit and exceed the
  // second, 4.
  for (size_t at = 5; at < body.size(); at += 3) pieces.push_back(body.substr(at, 3));
  std::string headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // In memory, and in a spill file.
  for (size_t memoryLimit : {size_t{1} << 20, size_t{4}})
    EXPECT_EQ(decodeCollected(headers, body.substr(0, 5), pieces, memoryLimit),
              R"({alpha:"1",beta:"two words",gamma:"~"})")
        << memoryLimit;
}

TEST(FormInputCollected, ShortBodyEndsWhereTheConnectionStopped) {
  // The request announces 1000 bytes but just 10 arrive, a=1&b=22&c once joined. The end of the
  // collected data ends the input without an abort, and c, cut off before any equals sign, gets an
  // empty value.
  EXPECT_EQ(decodeCollected("Content-Length: 1000\r\n", "a=1&b", {"=2", "2&c"}), R"({a:"1",b:"22",c:""})");
}

TEST(FormInputCollected, LargeUploadFromASpillFile) {
  // Rows with CR LF and NUL bytes, over 3 MiB in all, so that a lost or converted byte anywhere
  // shows up in the comparison.
  std::string contents;
  for (int i = 0; contents.size() < 3 * 1024 * 1024; ++i) contents += "row " + std::to_string(i) + "\r\n\0"s;
  std::string body = "--Q\r\nContent-Disposition: form-data; name=\"up\"; filename=\"big\"\r\n\r\n" + contents +
                     "\r\n--Q--\r\n";
  std::vector<std::string> pieces;
  // The part's headers take 66 bytes, so the first 100 bytes in the head buffer already hold 34
  // bytes of the contents. The upload therefore has to be joined from the buffer and the file.
  for (size_t at = 100; at < body.size(); at += 65536) pieces.push_back(body.substr(at, 65536));
  CollectedPieces collected(pieces, 64 * 1024);
  // Makes sure the test really takes the file route; with a higher limit it would still pass below
  // but read from memory.
  EXPECT_FALSE(collected.body.spillPath().empty());
  Request r("POST /p.kvx HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Q\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100));
  r.ctx->env->collectedBody = &collected.body;
  Value ff = decodeFormInput(*r.ctx);
  ASSERT_EQ(ff.tuple->count, 1);
  const Value &upload = ff.tuple->fields[0].value;
  ASSERT_EQ(upload.type, ValueType::Tuple);
  // Index 2 is contents, after filename and Content-type, which is present though the part sent no
  // such header.
  const Value &got = upload.tuple->fields[2].value;
  EXPECT_EQ(std::string(got.bytes, got.length), contents);
  EXPECT_EQ(got.bytes[got.length], '\0');
}

// ------------------------------------------------------- input sources

TEST(FormSources, RequestSourcesRegisterTheirPseudoNames) {
  // Three sources are opened on one request. They form a stack: index 0 is the first one opened,
  // while reading takes from the last.
  Request r("POST /p.kvx HTTP/1.0\r\nContent-Length: 3\r\nCookie: c=1\r\n\r\nabc");
  RequestContext &ctx = *r.ctx;
  openFormSource(ctx);
  openCookieSource(ctx);
  openPutSource(ctx);
  struct Expected {
    const char *name;
    SourceKind kind;
  } expected[] = {{"** FORM ARGUMENTS **", SourceKind::FormArguments},
                  {"** HTTP_COOKIE **", SourceKind::Cookie},
                  {"** PUT METHOD INPUT **", SourceKind::PutInput}};
  for (int i = 0; i < 3; ++i) {
    const InputSource &source = ctx.inputs->stack[i];
    const SourceFile *file = sourceFile(ctx, source.fileNumber);
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(file->fileName, expected[i].name);
    EXPECT_EQ(file->kind, expected[i].kind);
  }
  char buffer[16];
  EXPECT_EQ(readInput(ctx, buffer, sizeof buffer), 3u); // the PUT source has the body
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // At its end a source keeps returning 0; reading doesn't move on to the one below until
  // closeSource removes it.
  EXPECT_EQ(readInput(ctx, buffer, sizeof buffer), 0u);
  closeSource(ctx);
  EXPECT_EQ(readInput(ctx, buffer, sizeof buffer), 3u); // then the cookie header
  EXPECT_EQ(std::string(buffer, 3), "c=1");
  // The cookie and form sources are still open at this point, so they are cleared together.
  resetSources(ctx);
}

TEST(FormSources, GetFormSourceReadsTheQueryStringInPieces) {
  Request r("GET /p.kvx?abcdefg HTTP/1.0\r\n\r\n");
  openFormSource(*r.ctx);
  // Smaller than the 7 bytes of the query string, so one read can't return it all. The reads add
  // no NUL, hence the append with a count.
  char buffer[4];
  std::string got;
  while (size_t n = readInput(*r.ctx, buffer, sizeof buffer)) got.append(buffer, n);
  EXPECT_EQ(got, "abcdefg");
}

TEST(FormSources, SixteenthSourceIsTooDeep) {
  Request r("GET /p.kvx?a HTTP/1.0\r\n\r\n");
  // The limit counts sources of different kinds together: form sources fill the stack, and it is a
  // cookie source that no longer fits.
  for (int i = 0; i < kMaxInputSources; ++i) openFormSource(*r.ctx);
  EXPECT_THROW(openCookieSource(*r.ctx), RequestAborted);
}

// GET counts the query string; POST and PUT take the announced Content-Length, with a negative or
// absent one giving 0. The query string of a POST doesn't count, and 42 is returned although no
// body byte has come.
TEST(FormSources, ExpectedFormLengthAndMethod) {
  struct {
    const char *request;
    size_t length;
  } cases[] = {
      {"GET /p?abc HTTP/1.0\r\n\r\n", 3},
      {"GET /p HTTP/1.0\r\n\r\n", 0},
      {"POST /p HTTP/1.0\r\nContent-Length: 42\r\n\r\n", 42},
      {"PUT /p HTTP/1.0\r\nContent-Length: -5\r\n\r\n", 0},
      {"POST /p?abc HTTP/1.0\r\n\r\n", 0},
  };
  for (const auto &c : cases) {
    Request r(c.request);
    EXPECT_EQ(expectedFormLength(*r.ctx), c.length) << c.request;
  }
  Request r("POST /p HTTP/1.0\r\n\r\n");
  // The method must match in full and in case: neither another case nor a mere beginning of the
  // word is accepted.
  EXPECT_TRUE(isMethod(*r.ctx, "POST"));
  EXPECT_FALSE(isMethod(*r.ctx, "post"));
  EXPECT_FALSE(isMethod(*r.ctx, "POS"));
}

} // namespace
