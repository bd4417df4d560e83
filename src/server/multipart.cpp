#include "server/multipart.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/form_fields.h"
#include "core/general.h"
#include "core/pool.h"

namespace {

// The views point into the input buffer, so the part's value is built from them before the next
// part is read.
struct PartHeaders {
  bool named = false;              // a Content-Disposition the decoder accepts
  std::string_view name;
  std::optional<std::string_view> filename;
  std::optional<std::string_view> contentType, contentRange, transferEncoding;
};

struct Range {
  std::int32_t first, last, length;
};

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view s) {
  std::size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

struct Parameter {
  std::string_view key, value;
  bool quoted;
  std::size_t valueStart; // offset of the value in the header value
};

// parameters -> { ";" key "=" ( '"' text '"' | text ) }; calls `use` with
// each until it returns true, and returns that parameter.
template <class Use> std::optional<Parameter> findParameter(std::string_view value, Use use) {
  // Text before the first semicolon is the type and is skipped; a value without a semicolon has no
  // parameters.
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    at = value.find_first_not_of("; \t", at);
    if (at == std::string_view::npos) break;
    std::size_t keyEnd = std::min(value.find_first_of("=;", at), value.size());
    Parameter p{trim(value.substr(at, keyEnd - at)), {}, false, keyEnd};
    at = keyEnd;
    if (at < value.size() && value[at] == '=') {
      std::size_t start = value.find_first_not_of(kBlanks, at + 1);
      if (start == std::string_view::npos) start = value.size();
      if (start < value.size() && value[start] == '"') {
        // A quoted value may hold semicolons: in form-data; name="a;b"; x=1 the value is a;b, and
        // the scan goes on behind the closing quote. Without a closing quote the value runs to the
        // end and the position becomes size + 1, which ends the loop.
        std::size_t close = std::min(value.find('"', start + 1), value.size());
        p = {p.key, value.substr(start + 1, close - start - 1), true, start + 1};
        at = close + 1;
      } else {
        std::size_t stop = std::min(value.find(';', start), value.size());
        p = {p.key, trim(value.substr(start, stop - start)), false, start};
        at = stop;
      }
    }
    if (use(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string_view> parameter(std::string_view value, std::string_view key) {
  auto found = findParameter(value, [&](const Parameter &p) { return equalsIgnoringCase(p.key, key); });
  if (!found) return std::nullopt;
  return found->value;
}

// disposition -> ("form-data" | "inline") { ";" parameter }, any type inside a nested part
void readDisposition(PartHeaders &part, std::string_view value, bool nested) {
  std::string_view type = trim(value.substr(0, value.find(';')));
  if (!nested && !equalsIgnoringCase(type, "form-data") && !equalsIgnoringCase(type, "inline")) return;
  std::optional<std::string_view> name = parameter(value, "name");
  // Inner parts arrive with named already true and must stay so when they have no name parameter.
  part.named = part.named || name.has_value();
  if (name) part.name = *name;
  // An empty filename still counts as present, which is all that contentValue tests.
  part.filename = parameter(value, "filename");
}

// Header lines up to the blank line; `at` moves behind it. False when the
// input ends first.
bool readHeaders(std::string_view input, std::size_t &at, PartHeaders &part, bool nested) {
  for (;;) {
    std::size_t lineEnd = input.find('\n', at);
    if (lineEnd == std::string_view::npos) return false;
    std::string_view line = input.substr(at, lineEnd - at);
    at = lineEnd + 1;
    // Lines may end in CR LF or in LF alone.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return true;
    std::size_t colon = line.find(':');
    // A line without a colon is passed over and does not end the headers.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Disposition")) readDisposition(part, value, nested);
    else if (equalsIgnoringCase(name, kUploadContentType)) part.contentType = value;
    else if (equalsIgnoringCase(name, kUploadContentRange)) part.contentRange = value;
    else if (equalsIgnoringCase(name, kUploadTransferEncoding)) part.transferEncoding = value;
  }
}

// Decimal digits at `at` that fit an Integer.
bool readNumber(std::string_view text, std::size_t &at, std::int32_t &number) {
  std::int64_t n = 0;
  std::size_t start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    n = n * 10 + (text[at++] - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is:
    // 2147483647 is taken, 2147483648 is refused.
    if (n > INT32_MAX) return false;
  }
  number = static_cast<std::int32_t>(n);
  return at > start;
}

// range -> "bytes" blank first "-" last "/" length
std::optional<Range> parseRange(std::string_view value) {
  // For example, bytes 0-499/1234 gives first 0, last 499 and length 1234. A star in place of a
  // number gives no range, since each of the three needs at least one digit.
  if (value.size() < 6 || !equalsIgnoringCase(value.substr(0, 5), "bytes")) return std::nullopt;
  std::size_t at = value.find_first_not_of(kBlanks, 5);
  // Position 5 means that no blank follows the unit, as in bytes0-499/1234.
  if (at == 5 || at == std::string_view::npos) return std::nullopt;
  Range r;
  if (!readNumber(value, at, r.first) || at >= value.size() || value[at++] != '-') return std::nullopt;
  if (!readNumber(value, at, r.last) || at >= value.size() || value[at++] != '/') return std::nullopt;
  if (!readNumber(value, at, r.length) || at != value.size()) return std::nullopt;
  return r;
}

void addString(FormFields &fields, Tuple *t, const char *name, std::string_view text) {
  RequestContext &ctx = fields.context();
  fields.store(fields.named(t, internIdent(ctx, name)), copiedString(ctx, text));
}

void addInteger(FormFields &fields, Tuple *t, const char *name, std::int32_t n) {
  fields.store(fields.named(t, internIdent(fields.context(), name)), integerValue(n));
}

// Needs part.filename to be set. Name, type and contents are stored each time, with an empty type
// when the header is absent; a range that does not parse is left out like a missing one.
Value uploadTuple(FormFields &fields, const PartHeaders &part, const Value &contents) {
  RequestContext &ctx = fields.context();
  Value upload = nullValue();
  Tuple *t = newTupleValue(ctx, upload, 5);
  addString(fields, t, kUploadFileName, *part.filename);
  addString(fields, t, kUploadContentType, part.contentType.value_or(""));
  fields.store(fields.named(t, internIdent(ctx, kUploadContents)), contents);
  if (std::optional<Range> range = part.contentRange ? parseRange(*part.contentRange) : std::nullopt) {
    Value rangeValue = nullValue();
    Tuple *r = newTupleValue(ctx, rangeValue, 3);
    addInteger(fields, r, kRangeFirst, range->first);
    addInteger(fields, r, kRangeLast, range->last);
    addInteger(fields, r, kRangeLength, range->length);
    fields.store(fields.named(t, internIdent(ctx, kUploadContentRange)), rangeValue);
  }
  if (part.transferEncoding) addString(fields, t, kUploadTransferEncoding, *part.transferEncoding);
  return upload;
}

// Positions are offsets from the start of the whole buffer, also for nested parts, so an inner
// range needs no conversion. The buffer must be writable, and it must outlive the strings that
// contentString leaves in it.
class PartReader {
public:
  PartReader(FormFields &fields, char *bytes) : fields_(fields), bytes_(bytes) {}

  // Every part of [begin, end) after its first boundary line; `into` null
  // puts them into named fields, else appends them as positional fields.
  void readParts(std::size_t begin, std::size_t end, std::string_view boundary, Tuple *into, int depth);
  // Where the parts begin when [begin, end) starts with the line "--"
  // boundary; npos otherwise.
  std::size_t afterFirstBoundary(std::size_t begin, std::size_t end, std::string_view boundary) const;

private:
  Value contentValue(const PartHeaders &part, std::size_t begin, std::size_t end, int depth);
  Value contentString(std::size_t begin, std::size_t end);

  FormFields &fields_;
  char *bytes_;
};

// The boundary has to be the very first thing in the range and the line must end right behind it.
// With boundary XY and input --XY CR LF, the CR is at 4 and the LF at 5, so the parts begin at
// begin + 6.
std::size_t PartReader::afterFirstBoundary(std::size_t begin, std::size_t end, std::string_view boundary) const {
  std::string_view input(bytes_ + begin, end - begin);
  if (!input.starts_with("--") || input.substr(2, boundary.size()) != boundary) return std::string_view::npos;
  std::size_t at = 2 + boundary.size();
  if (at < input.size() && input[at] == '\r') ++at;
  if (at >= input.size() || input[at] != '\n') return std::string_view::npos;
  return begin + at + 1;
}

// The bytes stay in the input; the line break behind them becomes their NUL.
Value PartReader::contentString(std::size_t begin, std::size_t end) {
  // An empty part may have no line break of its own: the byte at end can then be the first dash of
  // the delimiter, so nothing is written there.
  if (begin == end) return copiedString(fields_.context(), {});
  bytes_[end] = '\0';
  return formString(bytes_ + begin, end - begin);
}

Value PartReader::contentValue(const PartHeaders &part, std::size_t begin, std::size_t end, int depth) {
  std::optional<std::string_view> inner = part.contentType ? boundaryOf(*part.contentType) : std::nullopt;
  // The top level has depth 0, so up to eight levels are opened below it. Content that names an
  // inner boundary but does not start with that boundary's line falls through and is kept as
  // bytes.
  std::size_t innerStart = inner && depth < kMaxMultipartNesting ? afterFirstBoundary(begin, end, *inner)
                                                                 : std::string_view::npos;
  if (innerStart != std::string_view::npos) {
    // The inner boundary lives in this part's header line, which is behind
    // us; copy it before the inner parts write their NULs.
    std::string boundary(*inner);
    Value nested = nullValue();
    Tuple *t = newTupleValue(fields_.context(), nested);
    readParts(innerStart, end, boundary, t, depth + 1);
    return nested;
  }
  Value contents = contentString(begin, end);
  // Reached only when the content was not split into inner parts; a part that was split returns
  // above and its filename is not used.
  return part.filename ? uploadTuple(fields_, part, contents) : contents;
}

// parts -> { headers blank-line content LF "--" boundary ("--" | rest-of-line LF) }
void PartReader::readParts(std::size_t begin, std::size_t end, std::string_view boundary, Tuple *into, int depth) {
  // The line break is part of the delimiter, so dashes and boundary text in the middle of a line
  // do not end a part.
  std::string delimiter = "\n--";
  delimiter += boundary;
  std::string_view input(bytes_, end);
  std::size_t at = begin;
  while (at < end) {
    PartHeaders part;
    part.named = into != nullptr; // inner parts need no name
    // Headers cut off by the end of the input drop this part; fields stored from earlier parts
    // stay.
    if (!readHeaders(input, at, part, into != nullptr)) return;
    // The blank line's own line break may be the one before the delimiter.
    const char *found = static_cast<const char *>(
        memmem(bytes_ + at - 1, end - (at - 1), delimiter.data(), delimiter.size()));
    if (!found) return; // the part never ended: it is incomplete
    std::size_t delimiterAt = static_cast<std::size_t>(found - bytes_);
    // The search starts one byte early, so an empty part can match at - 1; its end is then raised
    // to at to keep the length from going negative.
    std::size_t contentEnd = delimiterAt < at ? at : delimiterAt;
    // A CR before the delimiter's LF belongs to the line break. With content abc at 100, CR at 103
    // and LF at 104, the end moves from 104 to 103 and the length is 3.
    if (contentEnd > at && bytes_[contentEnd - 1] == '\r') --contentEnd;
    // The next part's position is settled before contentValue runs, because the NUL it writes may
    // replace the delimiter's own LF.
    std::size_t next = delimiterAt + delimiter.size();
    bool last = input.substr(next, 2) == "--";
    std::size_t lineEnd = input.find('\n', next);
    // An inner closing line has lost its line break to the outer part's end, so a missing LF here
    // simply means the end of the range.
    next = lineEnd == std::string_view::npos ? end : lineEnd + 1;

    if (part.named) {
      Value value = contentValue(part, at, contentEnd, depth);
      // Inner parts are added without a name, in input order. At the top level select may give no
      // field, and the value is then dropped.
      if (into) fields_.store(appendField(fields_.context(), into, kNoIdent), value);
      else if (Field *field = fields_.select(part.name)) fields_.store(field, value);
    }
    if (last) return;
    at = next;
  }
}

} // namespace

std::optional<std::string_view> boundaryOf(std::string_view contentType) {
  auto found = findParameter(contentType, [](const Parameter &p) { return equalsIgnoringCase(p.key, "boundary"); });
  if (!found) return std::nullopt;
  // Unquoted, the boundary runs to the end of the header value.
  std::string_view boundary = found->quoted ? found->value : trim(contentType.substr(found->valueStart));
  // An empty boundary would make the delimiter match each line that starts with two dashes.
  if (boundary.empty()) return std::nullopt;
  return boundary;
}

// Both checks come before the first write, so a false result leaves the input bytes unchanged for
// another decoder. True means only that the first boundary line matched; there may still be no
// complete part and no field stored.
bool decodeMultipart(FormFields &fields, InputBytes input, std::optional<std::string_view> contentType) {
  std::optional<std::string_view> boundary = contentType ? boundaryOf(*contentType) : std::nullopt;
  if (!boundary) return false;
  PartReader reader(fields, input.bytes);
  std::size_t start = reader.afterFirstBoundary(0, input.length, *boundary);
  if (start == std::string_view::npos) return false;
  reader.readParts(start, input.length, *boundary, nullptr, 0);
  return true;
}
