#include "server/fastcgi_records.h"

#include <algorithm>
#include <utility>

namespace fcgi {

const char *errorText(Error error) {
  switch (error) {
  case Error::BadVersion: return "a record of a FastCGI version other than 1";
  case Error::TruncatedHeader: return "the connection ended inside a record header";
  case Error::TruncatedContent: return "the connection ended inside a record's content";
  case Error::UnfinishedRequest: return "the connection ended before the request was complete";
  case Error::UnknownType: return "a record of an unknown type";
  case Error::UnexpectedType: return "a record of a type a responder does not take";
  case Error::BadBeginRequest: return "a BEGIN_REQUEST record whose content is not 8 bytes";
  case Error::RequestIdInUse: return "a BEGIN_REQUEST for the request already running";
  case Error::ParamsTooLong: return "the request's PARAMS exceed 65536 bytes";
  case Error::TooManyParams: return "more than 512 name-value pairs";
  case Error::NameTooLong: return "a name longer than 1024 bytes";
  case Error::ValueTooLong: return "a value longer than 32768 bytes";
  case Error::PairOverrun: return "a name-value pair runs past the end of its bytes";
  case Error::ParamsAfterEnd: return "PARAMS after the empty PARAMS record";
  case Error::StdinBeforeParamsEnd: return "STDIN before the empty PARAMS record";
  case Error::StdinAfterEnd: return "STDIN after the empty STDIN record";
  }
  return "an unknown error";
}

static_assert(kMaxParamsBytes == 65536 && kMaxParamCount == 512 && kMaxParamNameLength == 1024 &&
                  kMaxParamValueLength == 32768,
              "the texts of errorText name the caps");

// The decoder

Decoded RecordDecoder::next(std::string_view &input, Record &record) {
  if (headerHeld_ < FCGI_HEADER_LEN) {
    size_t n = std::min(FCGI_HEADER_LEN - headerHeld_, input.size());
    std::copy_n(input.begin(), n, header_ + headerHeld_);
    input.remove_prefix(n);
    headerHeld_ += n;
    if (headerHeld_ < FCGI_HEADER_LEN) return Decoded::More;
    record_.type = static_cast<RecordType>(header_[1]);
    record_.requestId = static_cast<std::uint16_t>(header_[2] << 8 | header_[3]);
    contentLength_ = static_cast<size_t>(header_[4] << 8 | header_[5]);
    paddingLeft_ = header_[6];
    record_.content.reserve(contentLength_);
  }
  // A bad version stays the answer: nothing after it can be trusted.
  if (header_[0] != FCGI_VERSION_1) return Decoded::BadVersion;

  size_t n = std::min(contentLength_ - record_.content.size(), input.size());
  record_.content.append(input.substr(0, n));
  input.remove_prefix(n);
  if (record_.content.size() < contentLength_) return Decoded::More;
  n = std::min(paddingLeft_, input.size());
  input.remove_prefix(n);
  paddingLeft_ -= n;
  if (paddingLeft_ > 0) return Decoded::More;

  record = std::exchange(record_, Record{});
  headerHeld_ = 0;
  return Decoded::Record;
}

std::optional<Error> RecordDecoder::unfinished() const {
  if (headerHeld_ == 0) return {};
  return headerHeld_ < FCGI_HEADER_LEN ? Error::TruncatedHeader : Error::TruncatedContent;
}

// Name-value pairs

namespace {

// A pair's length: one byte below 128, else four with the high bit set.
std::optional<std::uint32_t> readLength(std::string_view &bytes) {
  if (bytes.empty()) return {};
  auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::uint32_t first = byte(0);
  if (first < 0x80) {
    bytes.remove_prefix(1);
    return first;
  }
  if (bytes.size() < 4) return {};
  std::uint32_t length = (first & 0x7f) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  bytes.remove_prefix(4);
  return length;
}

void appendLength(std::string &out, size_t length) {
  if (length < 0x80) {
    out += static_cast<char>(length);
    return;
  }
  out += static_cast<char>(0x80 | (length >> 24 & 0x7f));
  out += static_cast<char>(length >> 16 & 0xff);
  out += static_cast<char>(length >> 8 & 0xff);
  out += static_cast<char>(length & 0xff);
}

} // namespace

std::optional<Error> decodePairs(std::string_view bytes, std::vector<Param> &pairs) {
  while (!bytes.empty()) {
    if (pairs.size() >= kMaxParamCount) return Error::TooManyParams;
    std::optional<std::uint32_t> nameLength = readLength(bytes);
    std::optional<std::uint32_t> valueLength = readLength(bytes);
    if (!nameLength || !valueLength) return Error::PairOverrun;
    if (*nameLength > kMaxParamNameLength) return Error::NameTooLong;
    if (*valueLength > kMaxParamValueLength) return Error::ValueTooLong;
    if (bytes.size() < *nameLength + *valueLength) return Error::PairOverrun;
    pairs.push_back({std::string(bytes.substr(0, *nameLength)), std::string(bytes.substr(*nameLength, *valueLength))});
    bytes.remove_prefix(*nameLength + *valueLength);
  }
  return {};
}

void appendPair(std::string &out, std::string_view name, std::string_view value) {
  appendLength(out, name.size());
  appendLength(out, value.size());
  out += name;
  out += value;
}

// The encoders

namespace {

void appendRecord(std::string &out, RecordType type, std::uint16_t requestId, std::string_view content) {
  const char header[FCGI_HEADER_LEN] = {
      static_cast<char>(FCGI_VERSION_1),       static_cast<char>(type),
      static_cast<char>(requestId >> 8),       static_cast<char>(requestId & 0xff),
      static_cast<char>(content.size() >> 8), static_cast<char>(content.size() & 0xff),
      0, // paddingLength
      0, // reserved
  };
  out.append(header, FCGI_HEADER_LEN);
  out += content;
}

} // namespace

void appendStream(std::string &out, RecordType type, std::uint16_t requestId, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), FCGI_MAX_CONTENT_LENGTH);
    appendRecord(out, type, requestId, bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

void appendStreamEnd(std::string &out, RecordType type, std::uint16_t requestId) {
  appendRecord(out, type, requestId, {});
}

void appendEndRequest(std::string &out, std::uint16_t requestId, std::uint32_t appStatus, ProtocolStatus status) {
  const char body[8] = {
      static_cast<char>(appStatus >> 24),      static_cast<char>(appStatus >> 16 & 0xff),
      static_cast<char>(appStatus >> 8 & 0xff), static_cast<char>(appStatus & 0xff),
      static_cast<char>(status),               0, 0, 0, // reserved
  };
  appendRecord(out, RecordType::END_REQUEST, requestId, {body, sizeof body});
}

void appendGetValuesResult(std::string &out, std::span<const Param> values) {
  std::string content, pair;
  for (const Param &p : values) {
    pair.clear();
    appendPair(pair, p.name, p.value);
    if (content.size() + pair.size() <= FCGI_MAX_CONTENT_LENGTH) content += pair;
  }
  appendRecord(out, RecordType::GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, content);
}

void appendUnknownType(std::string &out, std::uint8_t type) {
  const char body[8] = {static_cast<char>(type)}; // and 7 reserved bytes
  appendRecord(out, RecordType::UNKNOWN_TYPE, FCGI_NULL_REQUEST_ID, {body, sizeof body});
}

// The assembler

RequestAssembler::RequestAssembler(ManagementValues values, BodyLimits limits)
    : values_(std::move(values)), limits_(std::move(limits)) {}

Progress RequestAssembler::take(std::string_view bytes) {
  while (!error_ && !bytes.empty()) {
    Record record;
    switch (decoder_.next(bytes, record)) {
    case Decoded::More: break; // `bytes` is used up
    case Decoded::BadVersion: error_ = Error::BadVersion; break;
    case Decoded::Record: error_ = handle(record); break;
    }
  }
  return progress();
}

std::optional<Error> RequestAssembler::close() {
  if (!error_) error_ = decoder_.unfinished();
  if (!error_ && (stage_ == Stage::Params || stage_ == Stage::Stdin)) error_ = Error::UnfinishedRequest;
  return error_;
}

void RequestAssembler::finishRequest() {
  stage_ = Stage::Idle;
  request_ = Request{};
  paramsStream_.clear();
}

std::string RequestAssembler::takeReplies() { return std::exchange(replies_, {}); }

Progress RequestAssembler::progress() const {
  if (error_) return Progress::Failed;
  return stage_ == Stage::Ready ? Progress::RequestReady : Progress::More;
}

std::optional<Error> RequestAssembler::handle(const Record &record) {
  if (record.requestId == FCGI_NULL_REQUEST_ID) return handleManagement(record);
  // After ABORT_REQUEST the request's records have nobody to go to.
  bool current = stage_ != Stage::Idle && record.requestId == request_.requestId && !request_.aborted;
  switch (record.type) {
  case RecordType::BEGIN_REQUEST: return beginRequest(record);
  case RecordType::ABORT_REQUEST:
    if (current) {
      request_.aborted = true;
      stage_ = Stage::Ready;
    }
    return {};
  case RecordType::PARAMS: return current ? addParams(record) : std::nullopt;
  case RecordType::STDIN: return current ? addStdin(record) : std::nullopt;
  // DATA belongs to a FILTER, which a refused request may have been.
  case RecordType::DATA: return current ? std::optional(Error::UnexpectedType) : std::nullopt;
  case RecordType::END_REQUEST:
  case RecordType::STDOUT:
  case RecordType::STDERR:
  case RecordType::GET_VALUES:
  case RecordType::GET_VALUES_RESULT:
  case RecordType::UNKNOWN_TYPE: return Error::UnexpectedType;
  }
  return Error::UnknownType;
}

std::optional<Error> RequestAssembler::handleManagement(const Record &record) {
  if (record.type != RecordType::GET_VALUES) {
    appendUnknownType(replies_, static_cast<std::uint8_t>(record.type));
    return {};
  }
  std::vector<Param> asked;
  if (std::optional<Error> error = decodePairs(record.content, asked)) return error;
  const std::pair<std::string_view, const std::string &> known[] = {
      {FCGI_MAX_CONNS, values_.maxConns},
      {FCGI_MAX_REQS, values_.maxReqs},
      {FCGI_MPXS_CONNS, values_.mpxsConns},
  };
  std::vector<Param> answer;
  for (const Param &p : asked) {
    for (const auto &[name, value] : known)
      if (p.name == name) answer.push_back({p.name, value});
  }
  appendGetValuesResult(replies_, answer);
  return {};
}

// BEGIN_REQUEST content: role (2 bytes), flags, 5 reserved bytes.
std::optional<Error> RequestAssembler::beginRequest(const Record &record) {
  if (record.content.size() != 8) return Error::BadBeginRequest;
  if (stage_ != Stage::Idle) {
    if (record.requestId == request_.requestId) return Error::RequestIdInUse;
    appendEndRequest(replies_, record.requestId, 0, ProtocolStatus::CANT_MPX_CONN);
    return {};
  }
  auto byte = [&](size_t i) { return static_cast<unsigned char>(record.content[i]); };
  if ((byte(0) << 8 | byte(1)) != static_cast<int>(Role::RESPONDER)) {
    appendEndRequest(replies_, record.requestId, 0, ProtocolStatus::UNKNOWN_ROLE);
    return {};
  }
  request_ = Request{};
  request_.requestId = record.requestId;
  request_.keepConnection = (byte(2) & FCGI_KEEP_CONN) != 0;
  stage_ = Stage::Params;
  return {};
}

// The stream is decoded once the empty record ends it: a pair may span
// records.
std::optional<Error> RequestAssembler::addParams(const Record &record) {
  if (stage_ != Stage::Params) return Error::ParamsAfterEnd;
  if (record.content.empty()) {
    stage_ = Stage::Stdin;
    std::optional<Error> error = decodePairs(paramsStream_, request_.params);
    paramsStream_ = std::string();
    return error;
  }
  if (record.content.size() > kMaxParamsBytes - paramsStream_.size()) return Error::ParamsTooLong;
  paramsStream_ += record.content;
  return {};
}

std::optional<Error> RequestAssembler::addStdin(const Record &record) {
  if (stage_ == Stage::Params) return Error::StdinBeforeParamsEnd;
  if (stage_ == Stage::Ready) return Error::StdinAfterEnd;
  if (record.content.empty()) {
    stage_ = Stage::Ready;
    return {};
  }
  std::uint64_t kept = request_.bodyLength < limits_.total ? request_.bodyLength : limits_.total;
  request_.bodyLength += record.content.size();
  size_t take = static_cast<size_t>(std::min<std::uint64_t>(limits_.total - kept, record.content.size()));
  if (take < record.content.size()) request_.bodyOverflow = true;
  if (take > 0 && request_.bodyFailure.empty() &&
      !request_.body->appendSpilling(record.content.data(), take, limits_.memory, limits_.spillDirectory))
    request_.bodyFailure = request_.body->failure();
  return {};
}

} // namespace fcgi
