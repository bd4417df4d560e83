// FastCGI records: the decoder, the request assembler of one connection and
// the encoders of a responder's answers.
#include <gtest/gtest.h>

#include <filesystem>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/fastcgi_records.h"

namespace {

using namespace fcgi;
using namespace std::string_literals;

const ManagementValues kValues{"1", "1", "0"};

// What a web server sends.

// A header as it comes, for records the encoders would not write.
std::string header(std::uint8_t version, std::uint8_t type, std::uint16_t requestId, std::uint16_t contentLength,
                   std::uint8_t paddingLength = 0) {
  return {static_cast<char>(version),           static_cast<char>(type),
          static_cast<char>(requestId >> 8),    static_cast<char>(requestId & 0xff),
          static_cast<char>(contentLength >> 8), static_cast<char>(contentLength & 0xff),
          static_cast<char>(paddingLength),     '\0'};
}

std::string record(RecordType type, std::uint16_t requestId, const std::string &content) {
  std::string out;
  if (content.empty()) appendStreamEnd(out, type, requestId);
  appendStream(out, type, requestId, content);
  return out;
}

std::string begin(std::uint16_t requestId, Role role = Role::RESPONDER, std::uint8_t flags = FCGI_KEEP_CONN) {
  auto r = static_cast<std::uint16_t>(role);
  return record(RecordType::BEGIN_REQUEST, requestId,
                {static_cast<char>(r >> 8), static_cast<char>(r & 0xff), static_cast<char>(flags), 0, 0, 0, 0, 0});
}

std::string pairs(const std::vector<Param> &params) {
  std::string out;
  for (const Param &p : params) appendPair(out, p.name, p.value);
  return out;
}

// A stream's records and the empty one that ends it.
std::string stream(RecordType type, std::uint16_t requestId, const std::string &bytes) {
  std::string out;
  appendStream(out, type, requestId, bytes);
  appendStreamEnd(out, type, requestId);
  return out;
}

std::string params(std::uint16_t requestId, const std::vector<Param> &list) {
  return stream(RecordType::PARAMS, requestId, pairs(list));
}

std::string body(std::uint16_t requestId, const std::string &bytes) {
  return stream(RecordType::STDIN, requestId, bytes);
}

std::string getValues(const std::vector<std::string> &names) {
  std::string content;
  for (const std::string &name : names) appendPair(content, name, "");
  return record(RecordType::GET_VALUES, FCGI_NULL_REQUEST_ID, content);
}

const std::string kRequest = begin(1) + params(1, {{"SCRIPT_NAME", "/a.kvx"}}) + body(1, "x=1");

// What the assembler made of it, in one line: the request or the error,
// then the replies.
std::string showReplies(const std::string &bytes) {
  std::string out;
  RecordDecoder decoder;
  std::string_view input = bytes;
  Record r;
  while (decoder.next(input, r) == Decoded::Record) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(r.content.at(i)); };
    out += " | ";
    switch (r.type) {
    case RecordType::END_REQUEST: {
      static const char *const statuses[] = {"REQUEST_COMPLETE", "CANT_MPX_CONN", "OVERLOADED", "UNKNOWN_ROLE"};
      out += "END_REQUEST " + std::to_string(r.requestId) + " " + statuses[byte(4)];
      break;
    }
    case RecordType::GET_VALUES_RESULT: {
      std::vector<Param> values;
      EXPECT_EQ(decodePairs(r.content, values), std::nullopt);
      out += "GET_VALUES_RESULT";
      for (const Param &p : values) out += " " + p.name + "=" + p.value;
      break;
    }
    case RecordType::UNKNOWN_TYPE: out += "UNKNOWN_TYPE " + std::to_string(byte(0)); break;
    default: out += "type " + std::to_string(static_cast<int>(r.type));
    }
  }
  EXPECT_EQ(decoder.unfinished(), std::nullopt);
  return out;
}

std::string bodyOf(const Request &r) {
  std::string text;
  char buffer[4096];
  for (size_t n; (n = r.body->read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

std::string show(const RequestAssembler &a, Progress progress, const std::string &replies) {
  std::string out;
  if (progress == Progress::Failed) {
    out = "error: "s + errorText(*a.error());
  } else if (progress == Progress::More) {
    out = "waiting";
  } else {
    const Request &r = a.request();
    out = "request " + std::to_string(r.requestId) + (r.keepConnection ? " keep" : "") + " [";
    for (size_t i = 0; i < r.params.size(); ++i) out += (i ? " " : "") + r.params[i].name + "=" + r.params[i].value;
    out += "] body \"" + bodyOf(r) + "\"";
    if (r.aborted) out += " aborted";
  }
  return out + showReplies(replies);
}

// `bytes` in pieces of `piece` bytes, the replies collected after each.
std::string assemble(const std::string &bytes, size_t piece = SIZE_MAX) {
  RequestAssembler a(kValues);
  Progress progress = Progress::More;
  std::string replies;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    progress = a.take(std::string_view(bytes).substr(at, piece));
    replies += a.takeReplies();
  }
  return show(a, progress, replies);
}

struct Case {
  const char *what;
  std::string input;
  std::string expected;
};

TEST(FastCgiAssembler, Requests) {
  const std::string twoPairs = pairs({{"A", "1"}, {"BB", "22"}});
  const Case cases[] = {
      {"a request", kRequest, "request 1 keep [SCRIPT_NAME=/a.kvx] body \"x=1\""},
      {"without FCGI_KEEP_CONN", begin(7, Role::RESPONDER, 0) + params(7, {}) + body(7, ""),
       "request 7 [] body \"\""},
      {"an empty value and a value with NUL bytes",
       begin(1) + params(1, {{"A", ""}, {"B", "x\0y"s}}) + body(1, ""), "request 1 keep [A= B=x\0y] body \"\""s},
      {"PARAMS over several records, a pair cut between them",
       begin(1) + record(RecordType::PARAMS, 1, twoPairs.substr(0, 5)) +
           record(RecordType::PARAMS, 1, twoPairs.substr(5)) + record(RecordType::PARAMS, 1, "") + body(1, ""),
       "request 1 keep [A=1 BB=22] body \"\""},
      {"padding is skipped",
       begin(1) + header(1, 4, 1, 4, 5) + pairs({{"A", "1"}}) + "\0\0\0\0\0"s + record(RecordType::PARAMS, 1, "") +
           body(1, ""),
       "request 1 keep [A=1] body \"\""},
      {"still waiting for the body", begin(1) + params(1, {}) + record(RecordType::STDIN, 1, "x"), "waiting"},
      {"ABORT_REQUEST before the body ended",
       begin(1) + params(1, {}) + record(RecordType::STDIN, 1, "x") + record(RecordType::ABORT_REQUEST, 1, "") +
           record(RecordType::STDIN, 1, "ignored"),
       "request 1 keep [] body \"x\" aborted"},
      {"ABORT_REQUEST of the complete request", kRequest + record(RecordType::ABORT_REQUEST, 1, ""),
       "request 1 keep [SCRIPT_NAME=/a.kvx] body \"x=1\" aborted"},
      {"records for other request ids are ignored",
       record(RecordType::PARAMS, 3, "junk") + begin(1) + record(RecordType::STDIN, 2, "junk") +
           record(RecordType::ABORT_REQUEST, 2, "") + record(RecordType::DATA, 2, "junk") + params(1, {}) +
           body(1, "b"),
       "request 1 keep [] body \"b\""},
  };
  for (const Case &c : cases) EXPECT_EQ(assemble(c.input), c.expected) << c.what;
}

TEST(FastCgiAssembler, RepliesOfTheProtocol) {
  const Case cases[] = {
      {"GET_VALUES: the names it knows, in the order asked",
       getValues({"FCGI_MPXS_CONNS", "FCGI_OTHER", "FCGI_MAX_CONNS", "FCGI_MAX_REQS"}),
       "waiting | GET_VALUES_RESULT FCGI_MPXS_CONNS=0 FCGI_MAX_CONNS=1 FCGI_MAX_REQS=1"},
      {"GET_VALUES during a request", begin(1) + getValues({"FCGI_MAX_REQS"}) + params(1, {}) + body(1, ""),
       "request 1 keep [] body \"\" | GET_VALUES_RESULT FCGI_MAX_REQS=1"},
      {"another management type", record(RecordType{42}, 0, "x") + record(RecordType::STDOUT, 0, ""),
       "waiting | UNKNOWN_TYPE 42 | UNKNOWN_TYPE 6"},
      {"a second request while one runs is refused, the first goes on",
       begin(1) + begin(2) + params(2, {{"X", "2"}}) + params(1, {}) + body(2, "") + body(1, "one"),
       "request 1 keep [] body \"one\" | END_REQUEST 2 CANT_MPX_CONN"},
      {"a second request after the first is complete", kRequest + begin(2),
       "request 1 keep [SCRIPT_NAME=/a.kvx] body \"x=1\" | END_REQUEST 2 CANT_MPX_CONN"},
      {"other roles are refused and their records ignored",
       begin(1, Role::AUTHORIZER) + params(1, {}) + begin(2, Role::FILTER) + params(2, {}) + body(2, "") +
           record(RecordType::DATA, 2, "file") + begin(3) + params(3, {}) + body(3, ""),
       "request 3 keep [] body \"\" | END_REQUEST 1 UNKNOWN_ROLE | END_REQUEST 2 UNKNOWN_ROLE"},
  };
  for (const Case &c : cases) EXPECT_EQ(assemble(c.input), c.expected) << c.what;
}

// Malformed input ends the connection with its reason, also when the bytes
// end in the wrong place.
struct Malformed {
  const char *what;
  std::string input;
  Error expected;
};

std::string repeated(const std::string &pair, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += pair;
  return out;
}

TEST(FastCgiAssembler, MalformedInput) {
  const std::string started = begin(1);
  const std::string paramsDone = started + params(1, {});
  const Malformed cases[] = {
      // where the bytes end
      {"inside a header", started + header(1, 4, 1, 0).substr(0, 5), Error::TruncatedHeader},
      {"after one byte", "\x01", Error::TruncatedHeader},
      {"inside the content", started + header(1, 4, 1, 10) + "abc", Error::TruncatedContent},
      {"inside the padding", started + header(1, 4, 1, 0, 8) + "\0\0\0"s, Error::TruncatedContent},
      {"inside the BEGIN_REQUEST", started.substr(0, 12), Error::TruncatedContent},
      {"before the PARAMS ended", started + record(RecordType::PARAMS, 1, pairs({{"A", "1"}})),
       Error::UnfinishedRequest},
      {"before the body ended", paramsDone + record(RecordType::STDIN, 1, "abc"), Error::UnfinishedRequest},
      // headers
      {"version 0", header(0, 1, 1, 8), Error::BadVersion},
      {"version 2 after a request", kRequest + header(2, 1, 1, 8), Error::BadVersion},
      {"type 0", started + header(1, 0, 1, 0), Error::UnknownType},
      {"type 12", started + header(1, 12, 1, 0), Error::UnknownType},
      {"type 255 for another request", header(1, 255, 9, 0), Error::UnknownType},
      // types a responder does not take
      {"STDOUT from the web server", started + record(RecordType::STDOUT, 1, "x"), Error::UnexpectedType},
      {"STDERR", started + record(RecordType::STDERR, 1, "x"), Error::UnexpectedType},
      {"END_REQUEST", record(RecordType::END_REQUEST, 1, "12345678"), Error::UnexpectedType},
      {"GET_VALUES with a request id", record(RecordType::GET_VALUES, 1, ""), Error::UnexpectedType},
      {"GET_VALUES_RESULT", record(RecordType::GET_VALUES_RESULT, 1, ""), Error::UnexpectedType},
      {"UNKNOWN_TYPE", record(RecordType::UNKNOWN_TYPE, 1, "12345678"), Error::UnexpectedType},
      {"DATA for the running responder", paramsDone + record(RecordType::DATA, 1, "x"), Error::UnexpectedType},
      // the request's order
      {"BEGIN_REQUEST of 7 bytes", record(RecordType::BEGIN_REQUEST, 1, "\0\x01\x01\0\0\0\0"s),
       Error::BadBeginRequest},
      {"BEGIN_REQUEST of 9 bytes", record(RecordType::BEGIN_REQUEST, 1, "\0\x01\x01\0\0\0\0\0\0"s),
       Error::BadBeginRequest},
      {"a second BEGIN_REQUEST for the running request", started + begin(1), Error::RequestIdInUse},
      {"the same request id again before its END_REQUEST", kRequest + begin(1), Error::RequestIdInUse},
      {"STDIN before the PARAMS ended", started + body(1, "x"), Error::StdinBeforeParamsEnd},
      {"PARAMS after their end", paramsDone + params(1, {{"A", "1"}}), Error::ParamsAfterEnd},
      {"a second empty PARAMS", paramsDone + record(RecordType::PARAMS, 1, ""), Error::ParamsAfterEnd},
      {"STDIN after its end", kRequest + record(RecordType::STDIN, 1, "x"), Error::StdinAfterEnd},
      // name-value pairs
      {"a name over its cap", started + params(1, {{std::string(kMaxParamNameLength + 1, 'n'), ""}}),
       Error::NameTooLong},
      {"a value over its cap", started + params(1, {{"V", std::string(kMaxParamValueLength + 1, 'v')}}),
       Error::ValueTooLong},
      {"a 4-byte name length with every bit set", started + stream(RecordType::PARAMS, 1, "\xff\xff\xff\xff\x01"),
       Error::NameTooLong},
      {"a 4-byte value length of 2^31-1",
       started + stream(RecordType::PARAMS, 1, "\x01\xff\xff\xff\xff" "A"), Error::ValueTooLong},
      {"lengths longer than the stream", started + stream(RecordType::PARAMS, 1, "\x05\x05" "abc"),
       Error::PairOverrun},
      {"a value length cut short", started + stream(RecordType::PARAMS, 1, "\x01\x80\x00" "A"s), Error::PairOverrun},
      {"a name length without a value length", started + stream(RecordType::PARAMS, 1, "\x01"),
       Error::PairOverrun},
      {"PARAMS over their cap", started + params(1, {{"A", std::string(32000, 'a')}, {"B", std::string(32000, 'b')},
                                                     {"C", std::string(1600, 'c')}}),
       Error::ParamsTooLong},
      {"more pairs than the cap", started + stream(RecordType::PARAMS, 1, repeated(pairs({{"A", ""}}), 513)),
       Error::TooManyParams},
      {"GET_VALUES with a pair that overruns", record(RecordType::GET_VALUES, 0, "\x0e\x00" "FCGI_MAX"s),
       Error::PairOverrun},
  };
  for (const Malformed &c : cases) {
    RequestAssembler a(kValues);
    a.take(c.input);
    EXPECT_EQ(a.close(), c.expected) << c.what << ": " << (a.error() ? errorText(*a.error()) : "no error");
    // The error stays: nothing after it is read.
    EXPECT_EQ(a.take(kRequest), Progress::Failed) << c.what;
  }
}

TEST(FastCgiAssembler, AtTheCaps) {
  const std::string name(kMaxParamNameLength, 'n'), value(kMaxParamValueLength, 'v');
  // Two pairs filling the stream to the byte.
  const std::string first = pairs({{"A", value}});
  const std::string fill(kMaxParamsBytes - first.size() - 6, 'f');
  const std::vector<std::string> streams = {
      pairs({{name, value}}),
      first + pairs({{"B", fill}}),
      repeated(pairs({{"A", ""}}), kMaxParamCount),
  };
  for (const std::string &s : streams) {
    RequestAssembler a(kValues);
    EXPECT_EQ(a.take(begin(1) + stream(RecordType::PARAMS, 1, s) + body(1, "")), Progress::RequestReady)
        << (a.error() ? errorText(*a.error()) : "");
  }
  EXPECT_EQ(first.size() + 6 + fill.size(), kMaxParamsBytes);
}

TEST(FastCgiAssembler, PiecesOfAnySizeGiveTheSameResult) {
  const std::string input = getValues({"FCGI_MAX_CONNS"}) + begin(5) + header(1, 4, 5, 3, 7) + "\x01\x01" "A" +
                            "\0\0\0\0\0\0\0"s + record(RecordType::PARAMS, 5, "1") +
                            params(5, {{std::string(200, 'N'), std::string(300, 'v')}, {"B", "2"}}) +
                            begin(6) + record(RecordType::STDIN, 5, "hello ") + body(5, "world");
  const std::string whole = assemble(input);
  EXPECT_EQ(whole, "request 5 keep [A=1 " + std::string(200, 'N') + "=" + std::string(300, 'v') +
                       " B=2] body \"hello world\" | GET_VALUES_RESULT FCGI_MAX_CONNS=1 | END_REQUEST 6 CANT_MPX_CONN");
  for (size_t piece : {1, 2, 3, 7, 8, 9, 100}) EXPECT_EQ(assemble(input, piece), whole) << piece;
}

TEST(FastCgiAssembler, NextRequestOnTheConnection) {
  RequestAssembler a(kValues);
  ASSERT_EQ(a.take(kRequest), Progress::RequestReady);
  a.finishRequest();
  EXPECT_EQ(a.take(begin(1) + params(1, {{"Q", "2"}})), Progress::More);
  EXPECT_EQ(a.take(body(1, "")), Progress::RequestReady);
  EXPECT_EQ(a.request().params, (std::vector<Param>{{"Q", "2"}}));
  a.finishRequest();
  EXPECT_EQ(a.close(), std::nullopt);
}

// A body beyond the memory limit moves to a file and arrives whole; one
// beyond the total limit is cut there and marked.
TEST(FastCgiAssembler, BodiesBeyondTheLimits) {
  const std::string bytes = [] {
    std::string b(200 * 1024, 'b');
    for (size_t i = 0; i < b.size(); i += 997) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  auto assembled = [&](BodyLimits limits) {
    auto a = std::make_unique<RequestAssembler>(kValues, limits);
    EXPECT_EQ(a->take(begin(1) + params(1, {})), Progress::More);
    // Records of every size, as a web server relays what comes.
    for (size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 3 % 40000 + 1)
      a->take(record(RecordType::STDIN, 1, bytes.substr(at, piece)));
    EXPECT_EQ(a->take(body(1, "")), Progress::RequestReady);
    return a;
  };
  auto inMemory = assembled({});
  EXPECT_EQ(bodyOf(inMemory->request()), bytes);
  EXPECT_EQ(inMemory->request().body->spillPath(), "");

  auto spilled = assembled({1000, 1024 * 1024, testing::TempDir()});
  std::string file = spilled->request().body->spillPath();
  EXPECT_TRUE(file.starts_with(testing::TempDir())) << file;
  EXPECT_EQ(bodyOf(spilled->request()), bytes);
  EXPECT_FALSE(spilled->request().bodyOverflow);
  spilled->finishRequest();
  EXPECT_FALSE(std::filesystem::exists(file)) << "the spill file outlives its request";

  auto cut = assembled({1000, 5000, testing::TempDir()});
  EXPECT_EQ(bodyOf(cut->request()), bytes.substr(0, 5000));
  EXPECT_EQ(cut->request().bodyLength, bytes.size());
  EXPECT_TRUE(cut->request().bodyOverflow);

  auto unstored = assembled({1000, 1024 * 1024, "/nonexistent-directory"});
  EXPECT_NE(unstored->request().bodyFailure.find("cannot create a temporary file"), std::string::npos)
      << unstored->request().bodyFailure;
}

// The encoders, read back.

std::vector<Record> decodeAll(const std::string &bytes) {
  std::vector<Record> records;
  RecordDecoder decoder;
  std::string_view input = bytes;
  for (Record r; decoder.next(input, r) == Decoded::Record;) records.push_back(r);
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(decoder.unfinished(), std::nullopt);
  return records;
}

TEST(FastCgiEncoders, StdoutOf200KbInRecords) {
  std::string bytes;
  for (int i = 0; bytes.size() < 200 * 1024; ++i) bytes += std::to_string(i) + ",";
  std::string out;
  appendStream(out, RecordType::STDOUT, 300, bytes);
  appendStreamEnd(out, RecordType::STDOUT, 300);
  std::vector<Record> records = decodeAll(out);
  ASSERT_EQ(records.size(), 5u);
  std::string joined;
  for (const Record &r : records) {
    EXPECT_EQ(r.type, RecordType::STDOUT);
    EXPECT_EQ(r.requestId, 300);
    EXPECT_LE(r.content.size(), FCGI_MAX_CONTENT_LENGTH);
    joined += r.content;
  }
  EXPECT_EQ(records.back().content, "");
  EXPECT_EQ(joined, bytes);
}

TEST(FastCgiEncoders, StderrWithoutBytesIsNoRecord) {
  std::string out;
  appendStream(out, RecordType::STDERR, 1, "");
  EXPECT_EQ(out, "");
}

TEST(FastCgiEncoders, FixedRecords) {
  std::string out;
  appendEndRequest(out, 0x1234, 0x01020304, ProtocolStatus::UNKNOWN_ROLE);
  appendUnknownType(out, 42);
  EXPECT_EQ(out, "\x01\x03\x12\x34\x00\x08\x00\x00" "\x01\x02\x03\x04\x03\x00\x00\x00"
                 "\x01\x0b\x00\x00\x00\x08\x00\x00" "\x2a\x00\x00\x00\x00\x00\x00\x00"s);
}

TEST(FastCgiEncoders, GetValuesResultLeavesOutWhatDoesNotFit) {
  const std::vector<Param> values = {{std::string(FCGI_MAX_CONNS), "1"},
                                     {"BIG", std::string(FCGI_MAX_CONTENT_LENGTH, 'x')},
                                     {std::string(FCGI_MPXS_CONNS), "0"}};
  std::string out;
  appendGetValuesResult(out, values);
  std::vector<Record> records = decodeAll(out);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, RecordType::GET_VALUES_RESULT);
  EXPECT_EQ(records[0].requestId, FCGI_NULL_REQUEST_ID);
  std::vector<Param> read;
  EXPECT_EQ(decodePairs(records[0].content, read), std::nullopt);
  EXPECT_EQ(read, (std::vector<Param>{values[0], values[2]}));
}

// A length below 128 takes one byte, from 128 on four with the high bit set.
TEST(FastCgiPairs, LengthFormsAtTheirBoundary) {
  struct Form {
    size_t length;
    std::string prefix;
  };
  const Form forms[] = {
      {0, "\x00"s}, {127, "\x7f"}, {128, "\x80\x00\x00\x80"s}, {1024, "\x80\x00\x04\x00"s}};
  for (const Form &f : forms) {
    const std::string name(f.length, 'n');
    std::string out;
    appendPair(out, name, "v");
    EXPECT_EQ(out.substr(0, f.prefix.size() + 1), f.prefix + "\x01") << f.length;
    std::vector<Param> read;
    EXPECT_EQ(decodePairs(out, read), std::nullopt) << f.length;
    EXPECT_EQ(read, (std::vector<Param>{{name, "v"}})) << f.length;
  }
  // The four-byte form of a short length is read as well.
  std::vector<Param> read;
  EXPECT_EQ(decodePairs("\x80\x00\x00\x01\x01" "AB"s, read), std::nullopt);
  EXPECT_EQ(read, (std::vector<Param>{{"A", "B"}}));
}

TEST(FastCgiDecoder, ReadsNoFurtherThanOneRecord) {
  const std::string two = record(RecordType::STDIN, 1, "first") + record(RecordType::STDIN, 2, "second");
  std::string_view input = two;
  RecordDecoder decoder;
  Record r;
  ASSERT_EQ(decoder.next(input, r), Decoded::Record);
  EXPECT_EQ(r.content, "first");
  EXPECT_EQ(input, std::string_view(two).substr(13));
}

} // namespace
