// FastCGI 1.0 records as a responder reads and writes them: the record
// decoder, the assembler that turns one connection's records into requests,
// and the encoders of what a responder sends back.
//
// Every record begins with the same 8 bytes:
//
//   +---------+------+-----------+---------------+---------------+----------+
//   | version | type | requestId | contentLength | paddingLength | reserved |
//   |    1    |  1   |     2     |       2       |       1       |    1     |
//   +---------+------+-----------+---------------+---------------+----------+
//
// then contentLength bytes of content and paddingLength bytes to skip; the
// two-byte fields are big-endian. A name-value pair (PARAMS, GET_VALUES,
// GET_VALUES_RESULT) is the name's length, the value's length, the name and
// the value; a length below 128 takes one byte, any other four with the high
// bit of the first set.
//
// Nothing here reads a socket or keeps time: the caller reads, feeds what
// came and closes a connection that stays silent too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/collected_body.h"

namespace fcgi {

constexpr std::uint8_t FCGI_VERSION_1 = 1;
constexpr size_t FCGI_HEADER_LEN = 8;
constexpr std::uint16_t FCGI_NULL_REQUEST_ID = 0; // management records
constexpr size_t FCGI_MAX_CONTENT_LENGTH = 65535; // what two bytes can say
constexpr std::uint8_t FCGI_KEEP_CONN = 1;         // BEGIN_REQUEST flag

// The type numbers are fixed by the protocol. The underlying type is a byte,
// so a record of any other number is still a valid RecordType value.
enum class RecordType : std::uint8_t {
  BEGIN_REQUEST = 1,      // web server: starts a request (role, flags)
  ABORT_REQUEST = 2,      // web server: the client went away
  END_REQUEST = 3,        // application: appStatus and protocolStatus
  PARAMS = 4,             // web server: name-value pairs, ended by an empty record
  STDIN = 5,              // web server: the body, ended by an empty record
  STDOUT = 6,             // application: the response, ended by an empty record
  STDERR = 7,             // application: text for the web server's error log
  DATA = 8,               // web server: the file a FILTER filters
  GET_VALUES = 9,         // web server, management: which values it asks for
  GET_VALUES_RESULT = 10, // application, management: the values
  UNKNOWN_TYPE = 11,      // application, management: a type it does not know
};

enum class Role : std::uint16_t { RESPONDER = 1, AUTHORIZER = 2, FILTER = 3 };

enum class ProtocolStatus : std::uint8_t {
  REQUEST_COMPLETE = 0,
  CANT_MPX_CONN = 1, // a second request on a connection that takes one at a time
  OVERLOADED = 2,
  UNKNOWN_ROLE = 3,
};

// The names GET_VALUES asks about.
constexpr std::string_view FCGI_MAX_CONNS = "FCGI_MAX_CONNS";
constexpr std::string_view FCGI_MAX_REQS = "FCGI_MAX_REQS";
constexpr std::string_view FCGI_MPXS_CONNS = "FCGI_MPXS_CONNS";

// The caps of one request's PARAMS. The web server puts the client's request
// head there; nginx refuses a head line over 8 KB and a head over 32 KB by
// default, and the HTTP front end keeps 10000 bytes of head, so a stream
// above these is not a request we would run.
constexpr size_t kMaxParamsBytes = 64 * 1024;     // the whole stream, lengths included
constexpr size_t kMaxParamNameLength = 1024;      // header names and CGI variable names are short
constexpr size_t kMaxParamValueLength = 32 * 1024; // a long cookie or query string still fits
constexpr size_t kMaxParamCount = 512;            // more than any real head has lines
// Where a request body goes: memory up to `memory` bytes, then a temporary
// file in `spillDirectory`; beyond `total` bytes the rest is counted and
// dropped.
struct BodyLimits {
  size_t memory = 1024 * 1024;
  std::uint64_t total = 100 * 1024 * 1024;
  std::string spillDirectory = "/tmp";
};

// Why a connection's bytes cannot be read on; the connection is closed.
enum class Error {
  BadVersion,           // a header whose version is not FCGI_VERSION_1
  TruncatedHeader,      // the bytes ended inside a record header
  TruncatedContent,     // the bytes ended inside a record's content or padding
  UnfinishedRequest,    // the bytes ended before the request's STDIN ended
  UnknownType,          // a request's record of a type the protocol does not define
  UnexpectedType,       // a type only an application sends, or one a responder does not use
  BadBeginRequest,      // BEGIN_REQUEST content not 8 bytes
  RequestIdInUse,       // BEGIN_REQUEST for the request already running
  ParamsTooLong,        // the PARAMS stream over kMaxParamsBytes
  TooManyParams,        // more than kMaxParamCount pairs
  NameTooLong,          // a name over kMaxParamNameLength
  ValueTooLong,         // a value over kMaxParamValueLength
  PairOverrun,          // a pair's lengths run past the end of its bytes
  ParamsAfterEnd,       // PARAMS after the empty PARAMS record
  StdinBeforeParamsEnd, // STDIN before the empty PARAMS record
  StdinAfterEnd,        // STDIN after the empty STDIN record
};

// The text for the log.
const char *errorText(Error error);

struct Record {
  RecordType type{};
  std::uint16_t requestId = 0;
  std::string content;
};

enum class Decoded {
  Record,     // a complete record
  More,       // the input ran out inside a record
  BadVersion, // the header read cannot be one of ours; read no further
};

// Cuts a connection's bytes into records, whatever pieces they arrive in.
// It holds at most one record's bytes.
class RecordDecoder {
public:
  // Reads from the front of `input` and removes what it read: up to the end
  // of the next record (left in `record`) or to the end of `input`.
  Decoded next(std::string_view &input, Record &record);
  // At the end of the bytes: TruncatedHeader or TruncatedContent when they
  // ended inside a record.
  std::optional<Error> unfinished() const;
  // No part of a record is held.
  bool empty() const { return headerHeld_ == 0; }

private:
  std::uint8_t header_[FCGI_HEADER_LEN] = {};
  size_t headerHeld_ = 0;
  Record record_;
  size_t contentLength_ = 0;
  size_t paddingLeft_ = 0;
};

struct Param {
  std::string name, value;
  bool operator==(const Param &) const = default;
};

// Decodes `bytes` as whole name-value pairs, appending them to `pairs`, under
// the caps above; an error as soon as a pair breaks one or overruns `bytes`.
std::optional<Error> decodePairs(std::string_view bytes, std::vector<Param> &pairs);

// What GET_VALUES is answered with.
struct ManagementValues {
  std::string maxConns, maxReqs, mpxsConns;
};

// The request a responder runs.
struct Request {
  std::uint16_t requestId = 0;
  bool keepConnection = false; // FCGI_KEEP_CONN: the web server, not we, closes the connection
  std::vector<Param> params;
  // STDIN up to the assembler's total limit. Beyond it the bytes are
  // counted and dropped and bodyOverflow is set: the request still
  // completes, and its answer says the body was too large. A body that could
  // not be stored sets bodyFailure.
  std::unique_ptr<CollectedBody> body = std::make_unique<CollectedBody>();
  std::uint64_t bodyLength = 0; // every STDIN byte that came
  bool bodyOverflow = false;
  std::string bodyFailure;
  bool aborted = false; // ABORT_REQUEST came: answer END_REQUEST alone, or stop early
};

enum class Progress {
  More,         // waiting for further bytes
  RequestReady, // request() is complete: run it, then call finishRequest()
  Failed,       // error() says why; close the connection
};

// The responder's side of one connection, one request at a time. Records
// for a request id other than the running one are ignored, a BEGIN_REQUEST
// for another id is refused with CANT_MPX_CONN and one for another role with
// UNKNOWN_ROLE; management records are answered. Those answers collect in
// the replies; the caller sends them after each take(), before or between
// its own records.
class RequestAssembler {
public:
  explicit RequestAssembler(ManagementValues values, BodyLimits limits = {});

  // Takes the next bytes from the web server. RequestReady once the running
  // request is complete, also when it is so from an earlier call; the bytes
  // after its end are read on as well.
  Progress take(std::string_view bytes);
  // The web server closed its side: the error when that cut a record or a
  // request short.
  std::optional<Error> close();

  const Request &request() const { return request_; }
  // The request's END_REQUEST went out: the next BEGIN_REQUEST may come.
  void finishRequest();
  // No request is under way and no part of a record is held: closing the
  // connection now loses nothing.
  bool idle() const { return stage_ == Stage::Idle && decoder_.empty(); }

  std::optional<Error> error() const { return error_; }
  // The records the protocol answers with, since the last call.
  std::string takeReplies();

private:
  enum class Stage { Idle, Params, Stdin, Ready };

  std::optional<Error> handle(const Record &record);
  std::optional<Error> handleManagement(const Record &record);
  std::optional<Error> beginRequest(const Record &record);
  std::optional<Error> addParams(const Record &record);
  std::optional<Error> addStdin(const Record &record);
  Progress progress() const;

  ManagementValues values_;
  BodyLimits limits_;
  RecordDecoder decoder_;
  Stage stage_ = Stage::Idle;
  Request request_;
  std::string paramsStream_;
  std::string replies_;
  std::optional<Error> error_;
};

// The encoders append whole records to `out`, without padding.

// One name-value pair, the lengths in their short or long form.
void appendPair(std::string &out, std::string_view name, std::string_view value);
// `bytes` as records of `type` (STDOUT or STDERR; for tests, what a web
// server sends) of at most FCGI_MAX_CONTENT_LENGTH bytes each; nothing for
// no bytes, since an empty record ends a stream.
void appendStream(std::string &out, RecordType type, std::uint16_t requestId, std::string_view bytes);
// The empty record that ends a stream.
void appendStreamEnd(std::string &out, RecordType type, std::uint16_t requestId);
void appendEndRequest(std::string &out, std::uint16_t requestId, std::uint32_t appStatus, ProtocolStatus status);
// The pairs in the order given; a pair that would not fit in the record is
// left out, as the web server must expect of any name it asked for.
void appendGetValuesResult(std::string &out, std::span<const Param> values);
void appendUnknownType(std::string &out, std::uint8_t type);

} // namespace fcgi
