#include "app/brand/svg_path.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace ZemboBrand {
namespace {

bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSeparators() {
    while (pos_ < text_.size() && isSeparator(text_[pos_])) ++pos_;
  }
  bool atEnd() {
    skipSeparators();
    return pos_ >= text_.size();
  }
  char next() { return text_[pos_++]; }  // call only when !atEnd()
  void back() { --pos_; }
  void skip() { ++pos_; }

  // One number: [sign] (digits [. digits] | . digits) [(e|E) [sign] digits]. A sign or a second
  // decimal point ends the number and begins the next; an 'e' not followed by digits is not part of
  // it. Leaves the position untouched when no number starts here.
  std::optional<double> number() {
    skipSeparators();
    std::size_t p = pos_;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
    const std::size_t intStart = p;
    while (p < text_.size() && isDigit(text_[p])) ++p;
    bool digits = p > intStart;
    if (p < text_.size() && text_[p] == '.') {
      const std::size_t fracStart = ++p;
      while (p < text_.size() && isDigit(text_[p])) ++p;
      digits = digits || p > fracStart;
    }
    if (!digits) return std::nullopt;
    if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < text_.size() && (text_[q] == '+' || text_[q] == '-')) ++q;
      const std::size_t expStart = q;
      while (q < text_.size() && isDigit(text_[q])) ++q;
      if (q > expStart) p = q;
    }
    // from_chars takes no leading '+', and wants the text of the number only.
    std::size_t start = pos_;
    if (text_[start] == '+') ++start;
    double value = 0;
    const auto result = std::from_chars(text_.data() + start, text_.data() + p, value);
    pos_ = p;
    if (result.ec != std::errc()) return 0.0;  // out of range: the number is consumed, and counts as 0
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

class Builder {
 public:
  void command(char letter) { command_ = letter; }

  // Draws as many whole groups of the pending numbers as the current command takes.
  void apply() {
    const std::size_t n = groupSize(command_);
    if (n == 0) {
      pending_.clear();
      return;
    }
    std::size_t used = 0;
    while (pending_.size() - used >= n) {
      draw(&pending_[used]);
      used += n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }

  void dropLeftovers() { pending_.clear(); }

  void close() {
    path_.closeSubpath();
    current_ = start_;
    lastControl_.reset();
    command_ = ' ';
  }

  void push(double v) { pending_.push_back(v); }

  QPainterPath take() { return std::move(path_); }

 private:
  static std::size_t groupSize(char c) {
    switch (c) {
      case 'M': case 'm': case 'L': case 'l': return 2;
      case 'H': case 'h': case 'V': case 'v': return 1;
      case 'C': case 'c': return 6;
      case 'S': case 's': return 4;
      default: return 0;
    }
  }

  void draw(const double* v) {
    const bool relative = command_ >= 'a' && command_ <= 'z';
    const QPointF origin = relative ? current_ : QPointF(0, 0);
    auto at = [&](int i) { return QPointF(v[i], v[i + 1]) + origin; };
    switch (command_) {
      case 'M': case 'm':
        current_ = start_ = at(0);
        path_.moveTo(current_);
        lastControl_.reset();
        command_ = command_ == 'M' ? 'L' : 'l';
        break;
      case 'L': case 'l':
        current_ = at(0);
        path_.lineTo(current_);
        lastControl_.reset();
        break;
      case 'H': case 'h':
        current_ = QPointF(v[0] + origin.x(), current_.y());
        path_.lineTo(current_);
        lastControl_.reset();
        break;
      case 'V': case 'v':
        current_ = QPointF(current_.x(), v[0] + origin.y());
        path_.lineTo(current_);
        lastControl_.reset();
        break;
      case 'C': case 'c':
        curve(at(0), at(2), at(4));
        break;
      case 'S': case 's': {
        const QPointF first = lastControl_ ? 2 * current_ - *lastControl_ : current_;
        curve(first, at(0), at(2));
        break;
      }
      default:
        break;
    }
  }

  void curve(QPointF c1, QPointF c2, QPointF end) {
    path_.cubicTo(c1, c2, end);
    lastControl_ = c2;
    current_ = end;
  }

  QPainterPath path_;
  char command_ = ' ';
  std::vector<double> pending_;
  QPointF current_{0, 0};
  QPointF start_{0, 0};
  std::optional<QPointF> lastControl_;
};

}  // namespace

QPainterPath parseSVGPath(std::string_view data) {
  Scanner scanner(data);
  Builder builder;
  while (!scanner.atEnd()) {
    const char c = scanner.next();
    if (isLetter(c)) {
      builder.apply();
      builder.dropLeftovers();
      if (c == 'Z' || c == 'z') {
        builder.close();
      } else {
        builder.command(c);
      }
    } else {
      scanner.back();
    }
    bool any = false;
    while (auto v = scanner.number()) {
      builder.push(*v);
      any = true;
    }
    builder.apply();
    // A character that is neither a separator, a letter nor the start of a number: skip it, so that
    // the scan always moves on.
    if (!any && !isLetter(c) && !scanner.atEnd()) scanner.skip();
  }
  builder.apply();
  return builder.take();
}

}  // namespace ZemboBrand
