#include "kvxlsp/edit_context.h"

#include "frontend/tag_keywords.h"
#include "kvxlsp/text_positions.h"

namespace {

bool isNameStart(char c) { return isNameByte(c) && !(c >= '0' && c <= '9'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the text from its start up to the cursor, keeping what the cursor's
// place needs: the open tag, its attributes and the parentheses open in it.
class ContextReader {
public:
  ContextReader(std::string_view text, std::size_t offset, const std::function<bool(std::string_view)> &isUserTag)
      : text_(text.substr(0, offset)), isUserTag_(isUserTag) {}

  EditContext read() {
    while (at_ < text_.size() && !done_)
      inTag_ ? tagStep() : textStep();
    if (done_) return context_;
    if (!inTag_) return context_; // Text
    context_.place = placeInTag();
    return context_;
  }

private:
  bool startsWith(std::string_view s) const { return text_.substr(at_).starts_with(s); }
  std::size_t nameEnd(std::size_t from) const {
    while (from < text_.size() && isNameByte(text_[from]))
      ++from;
    return from;
  }
  void stop(EditPlace place) {
    context_.place = place;
    done_ = true;
  }

  // A comment is skipped; one open at the cursor holds it.
  bool skipComment() {
    if (!startsWith("/*")) return false;
    std::size_t end = text_.find("*/", at_ + 2);
    if (end == std::string_view::npos)
      stop(EditPlace::Quiet);
    else
      at_ = end + 2;
    return true;
  }

  void textStep() {
    if (skipComment()) return;
    if (text_[at_] != '<') {
      ++at_;
      return;
    }
    ++at_;
    if (startsWith("?")) return openTag("?", at_ + 1, true);
    std::size_t end = nameEnd(at_);
    if (end == text_.size() && (at_ == end || isNameStart(text_[at_]))) {
      context_.word = std::string(text_.substr(at_));
      return stop(EditPlace::TagName);
    }
    if (end == at_ || !isNameStart(text_[at_])) return;
    std::string name(text_.substr(at_, end - at_));
    if (const TagKeyword *keyword = findTagKeyword(name)) return openTag(name, end, keyword->mode == ScanMode::EXPR);
    if (isUserTag_(name)) return openTag(name, end, true);
    at_ = end; // an HTML tag: its attributes are page text
  }

  void openTag(std::string name, std::size_t from, bool expressions) {
    context_ = EditContext{};
    context_.tag = std::move(name);
    userTag_ = context_.tag != "?" && !findTagKeyword(context_.tag);
    expressions_ = expressions;
    calls_.clear();
    lastWord_.clear();
    expectValue_ = !userTag_;
    inTag_ = true;
    at_ = from;
  }

  void tagStep() {
    if (skipComment()) return;
    char c = text_[at_];
    if (c == '>' || c == ';') {
      inTag_ = false;
      context_ = EditContext{};
      ++at_;
      return;
    }
    if (isBlank(c)) {
      ++at_;
      return;
    }
    if (c == '"' || c == '\'') return skipString(c);
    if (isNameStart(c)) return readWord();
    if (c >= '0' && c <= '9') { // a number, with its fraction
      while (at_ < text_.size() && (isNameByte(text_[at_]) || text_[at_] == '.'))
        ++at_;
      return valueEnded();
    }
    ++at_;
    if (c == '(') {
      calls_.push_back({lastWord_, 0});
      expectValue_ = true;
    } else if (c == ')') {
      if (!calls_.empty()) calls_.pop_back();
      expectValue_ = false;
    } else if (c == ',') {
      if (!calls_.empty()) ++calls_.back().argument;
      expectValue_ = true;
    } else {
      expectValue_ = true; // an operator: its operand follows
    }
    lastWord_.clear();
  }

  void skipString(char quote) {
    std::size_t i = at_ + 1;
    while (i < text_.size() && text_[i] != quote)
      i += text_[i] == '\\' ? 2 : 1;
    if (i >= text_.size()) {
      takeCall();
      return stop(EditPlace::Quiet);
    }
    at_ = i + 1;
    valueEnded();
  }

  void valueEnded() {
    expectValue_ = false;
    lastWord_.clear();
  }

  void readWord() {
    std::size_t start = at_, end = nameEnd(at_);
    std::string word(text_.substr(start, end - start));
    if (end == text_.size()) { // the cursor is in it
      context_.word = std::move(word);
      wordStart_ = start;
      at_ = end;
      return;
    }
    std::size_t next = end;
    while (next < text_.size() && isBlank(text_[next]))
      ++next;
    bool named = next < text_.size() && text_[next] == '=' && !(next + 1 < text_.size() && text_[next + 1] == '=');
    if (userTag_ && calls_.empty() && named && !expectValue_) {
      context_.attributes.push_back(word);
      context_.attribute = word;
      at_ = next + 1;
      expectValue_ = true;
      return;
    }
    at_ = end;
    valueEnded();
    lastWord_ = std::move(word);
  }

  void takeCall() {
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call)
      if (!call->function.empty()) {
        context_.call = *call;
        return;
      }
  }

  EditPlace placeInTag() {
    takeCall();
    std::size_t start = context_.word.empty() ? text_.size() : wordStart_;
    if (start > 0 && text_[start - 1] == '.') {
      std::size_t owner = start - 1;
      while (owner > 0 && isNameByte(text_[owner - 1]))
        --owner;
      context_.owner = std::string(text_.substr(owner, start - 1 - owner));
      return context_.owner.empty() ? EditPlace::Quiet : EditPlace::Field;
    }
    if (!expressions_) return EditPlace::Quiet;
    bool blankBefore = start > 0 && isBlank(text_[start - 1]);
    if (userTag_ && calls_.empty() && !expectValue_ && blankBefore) {
      context_.attribute.clear();
      return EditPlace::Attribute;
    }
    return EditPlace::Expression;
  }

  std::string_view text_;
  const std::function<bool(std::string_view)> &isUserTag_;
  std::size_t at_ = 0;
  bool done_ = false;
  EditContext context_;
  bool inTag_ = false;
  bool userTag_ = false;
  bool expressions_ = false;
  bool expectValue_ = false; // an operand is due: after =, an operator, ( or ,
  std::string lastWord_;     // the name just before, if the last thing read was one
  std::size_t wordStart_ = 0;
  std::vector<OpenCall> calls_; // the parentheses open, innermost last; "" for grouping
};

} // namespace

EditContext editContextAt(std::string_view text, std::size_t offset,
                          const std::function<bool(std::string_view)> &isUserTag) {
  return ContextReader(text, offset, isUserTag).read();
}
