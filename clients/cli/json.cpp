#include "cli/json.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/text.h"

namespace pelora::cli::json {

namespace {

// Binary values with this subtype carry raw JSON text (see raw()).
constexpr std::uint64_t kRawSubtype = 0x52;

std::string cleanParseMessage(std::string m);
std::string cleanParseMessage(const std::exception& ex) { return cleanParseMessage(std::string(ex.what())); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

size_t firstValueEnd(std::string_view text);

// Builds the value as Value::parse does, but keeps the parser's first error rather than throwing
// it: a text that is not JSON is refused without the cost of an exception.
class KeepingDomParser : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  explicit KeepingDomParser(Value& into) : json_sax_dom_parser(into, false) {}

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (!failed) {
      failed = true;
      syntax = std::is_same_v<Exception, nlohmann::json::parse_error>;
      id = ex.id;
      message = ex.what();
      at = position;
    }
    return false;
  }

  bool failed = false;
  std::size_t at = 0;   // bytes read when it failed, the failing one included
  bool syntax = false;  // a parse_error (else another of the library's errors)
  int id = 0;
  std::string message;
};

std::string cleanParseMessage(std::string m) {
  if (hasPrefix(m, "[json.exception.")) {
    size_t close = m.find("] ");
    if (close != std::string::npos) m = m.substr(close + 2);
  }
  return m;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at s[i] (i at the backslash), or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// A surrogate escape that is not half of a pair ("\ud800" alone, a low half
// first) names no character: the library refuses the whole text for it.
// It is read as U+FFFD, as an invalid byte is, so that one such text in a
// reply (a name, say) costs that text and not the reply.
void mendLoneSurrogates(std::string& text) {
  if (text.find("\\u") == std::string::npos) return;
  std::string out;
  size_t copied = 0;  // text[0, copied) is in out
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is, is not a quote that ends the string
      continue;
    }
    const int next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a whole pair
      continue;
    }
    if (copied == 0) out.reserve(text.size());
    out.append(text, copied, i - copied);
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

Error parseImpl(std::string_view text, Value& out, bool strict) {
  if (blank(text)) return errEndOfInput();
  std::string clean = sanitizeUtf8(text);
  mendLoneSurrogates(clean);
  // Only the first value counts when not strict: find where it ends, parse that much.
  const size_t end = strict ? 0 : firstValueEnd(clean);
  const auto last = end ? clean.begin() + static_cast<std::ptrdiff_t>(end) : clean.end();
  Value value;
  KeepingDomParser reader(value);
  try {
    (void)Value::sax_parse(clean.begin(), last, &reader);
  } catch (const std::exception& ex) {
    return newError(cleanParseMessage(ex));
  }
  if (reader.failed) {
    if (reader.syntax && reader.id == 101 && reader.message.find("unexpected end of input") != std::string::npos) {
      // The library takes a NUL byte for the end of its input: one inside the
      // text is a bad byte, not a text that was cut short.
      const size_t given = static_cast<size_t>(last - clean.begin());
      if (reader.at <= given && reader.at > 0 && clean[reader.at - 1] == '\0') {
        return newError("syntax error: a NUL byte at offset " + std::to_string(reader.at - 1));
      }
      return wrapError("", errEndOfInput());
    }
    return newError(cleanParseMessage(std::move(reader.message)));
  }
  out = std::move(value);
  return {};
}

const char* typeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// --- writing -------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void writeDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (f == 0) {
    // Either zero: "-0" would read back as the integer 0 and be written "0" the next time.
    out += '0';
    return;
  }
  double a = std::fabs(f);
  bool exp = a < 1e-6 || a >= 1e21;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // 1e-07 -> 1e-7, as the shortest exponent reads.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

template <class J>
void writeValue(std::string& out, const J& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null:
      out += "null";
      break;
    case t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case t::number_float:
      writeDouble(out, v.template get<double>());
      break;
    case t::string:
      writeString(out, v.template get_ref<const std::string&>());
      break;
    case t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        writeValue(out, item);
      }
      out += ']';
      break;
    }
    case t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        writeString(out, it.key());
        out += ':';
        writeValue(out, it.value());
      }
      out += '}';
      break;
    }
    case t::binary: {
      const auto& bin = v.get_binary();
      std::string text(bin.begin(), bin.end());
      if (bin.has_subtype() && bin.subtype() == kRawSubtype) {
        out += compactRaw(text);
      } else {
        out += "null";
      }
      break;
    }
    default:
      out += "null";
      break;
  }
}

// --- a small scanner for raw texts ---------------------------------------

struct Scanner {
  std::string_view s;
  size_t p = 0;
  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  }
  bool string(std::string* decodedKey) {
    if (p >= s.size() || s[p] != '"') return false;
    size_t start = p;
    ++p;
    while (p < s.size() && s[p] != '"') {
      if (static_cast<unsigned char>(s[p]) < 0x20) return false;
      if (s[p] == '\\') ++p;
      ++p;
    }
    if (p >= s.size()) return false;
    ++p;
    if (decodedKey) {
      try {
        std::string token = sanitizeUtf8(s.substr(start, p - start));
        mendLoneSurrogates(token);
        *decodedKey = Value::parse(token).get<std::string>();
      } catch (...) {
        return false;
      }
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (s.substr(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }
  bool number() {
    size_t start = p;
    if (p < s.size() && s[p] == '-') ++p;
    while (p < s.size() && (std::isdigit(static_cast<unsigned char>(s[p])) || s[p] == '.' || s[p] == 'e' ||
                            s[p] == 'E' || s[p] == '+' || s[p] == '-'))
      ++p;
    return p > start;
  }
  bool value(int depth = 0) {
    if (depth > 512) return false;
    ws();
    if (p >= s.size()) return false;
    char c = s[p];
    if (c == '"') return string(nullptr);
    if (c == '{') {
      ++p;
      ws();
      if (p < s.size() && s[p] == '}') return ++p, true;
      for (;;) {
        ws();
        if (!string(nullptr)) return false;
        ws();
        if (p >= s.size() || s[p] != ':') return false;
        ++p;
        if (!value(depth + 1)) return false;
        ws();
        if (p < s.size() && s[p] == ',') {
          ++p;
          continue;
        }
        if (p < s.size() && s[p] == '}') return ++p, true;
        return false;
      }
    }
    if (c == '[') {
      ++p;
      ws();
      if (p < s.size() && s[p] == ']') return ++p, true;
      for (;;) {
        if (!value(depth + 1)) return false;
        ws();
        if (p < s.size() && s[p] == ',') {
          ++p;
          continue;
        }
        if (p < s.size() && s[p] == ']') return ++p, true;
        return false;
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }
};

bool holdsLoneSurrogate(std::string_view token) {
  std::string mended(token);
  mendLoneSurrogates(mended);
  return mended != token;
}

// A string token as the peer wrote it, with the escaping writeString gives
// the characters it escapes that may stand bare in a token ("<", ">", "&",
// U+2028, U+2029) and invalid UTF-8 as U+FFFD.
void writeTokenAsSent(std::string& out, std::string_view token) {
  const std::string clean = sanitizeUtf8(token);
  for (size_t i = 0; i < clean.size();) {
    size_t len;
    const char32_t c = decodeRune(clean, i, len);
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == 0x2028) {
      out += "\\u2028";
    } else if (c == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(clean, i, len);
    }
    i += len;
  }
}

// The offset just past the first whole value of text, or 0 when text does not
// start with one.
size_t firstValueEnd(std::string_view text) {
  Scanner sc{text};
  return sc.value() ? sc.p : 0;
}

}  // namespace

const Error& errEndOfInput() {
  static const Error e = newError("unexpected end of JSON input");
  return e;
}

Error parse(std::string_view text, Value& out) { return parseImpl(text, out, true); }
Error parseFirst(std::string_view text, Value& out) { return parseImpl(text, out, false); }

Error withParsedText(std::string_view text, const std::function<Error(const Value&)>& use) {
  Value v;
  if (Error e = parseFirst(text, v)) return e;
  return use(v);
}

FirstValueScanner::Step FirstValueScanner::push(char ch) {
  if (!started_) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') return Step::More;
    started_ = true;
  }
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (ch == '\\') {
      escaped_ = true;
    } else if (ch == '"') {
      inString_ = false;
      if (depth_ == 0) return Step::Last;
    }
    return Step::More;
  }
  if (ch == '"') {
    inString_ = true;
  } else if (ch == '{' || ch == '[') {
    ++depth_;
  } else if (ch == '}' || ch == ']') {
    --depth_;
    if (depth_ <= 0) return Step::Last;
  } else if (depth_ == 0 && (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ',' || ch == ':')) {
    return Step::EndedBefore;  // the end of a bare number or literal
  }
  return Step::More;
}

Error parseFirst(std::istream& in, Value& out) {
  // Read exactly as far as the first value reaches: a reader on the other
  // end of a pipe may keep it open after writing.
  std::string text;
  FirstValueScanner scan;
  for (;;) {
    int c = in.peek();
    if (c == std::char_traits<char>::eof()) break;
    FirstValueScanner::Step step = scan.push(static_cast<char>(c));
    if (step == FirstValueScanner::Step::EndedBefore) break;
    text += static_cast<char>(in.get());
    if (step == FirstValueScanner::Step::Last) break;
  }
  return parse(text, out);
}

std::string write(const Ordered& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string write(const Value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string compactRaw(std::string_view raw) {
  Scanner check{raw};
  if (!check.value()) return std::string(raw);
  check.ws();
  if (check.p != raw.size()) return std::string(raw);
  // Copy tokens, dropping white space outside strings and re-escaping the
  // strings; numbers and literals keep their text.
  std::string out;
  Scanner sc{raw};
  while (sc.p < raw.size()) {
    char c = raw[sc.p];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++sc.p;
    } else if (c == '"') {
      size_t start = sc.p;
      std::string decoded;
      if (!sc.string(&decoded)) return std::string(raw);
      const std::string_view token = raw.substr(start, sc.p - start);
      if (holdsLoneSurrogate(token)) {
        // An id goes back as it came, so the client knows its answer: a
        // lone surrogate escape stays one instead of becoming U+FFFD.
        writeTokenAsSent(out, token);
      } else {
        writeString(out, decoded);
      }
    } else {
      out += c;
      ++sc.p;
    }
  }
  return out;
}

Ordered raw(std::string_view text) {
  return Ordered::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawSubtype);
}

Error splitObject(std::string_view text, std::vector<std::pair<std::string, std::string>>& members) {
  members.clear();
  Scanner sc{text};
  sc.ws();
  if (sc.p >= text.size() || text[sc.p] != '{') return newError("json: not an object");
  ++sc.p;
  sc.ws();
  if (sc.p < text.size() && text[sc.p] == '}') {
    ++sc.p;
  } else {
    for (;;) {
      sc.ws();
      std::string key;
      if (!sc.string(&key)) return newError("json: bad member name");
      sc.ws();
      if (sc.p >= text.size() || text[sc.p] != ':') return newError("json: missing ':'");
      ++sc.p;
      sc.ws();
      size_t start = sc.p;
      if (!sc.value()) return newError("json: bad member value");
      members.emplace_back(std::move(key), std::string(text.substr(start, sc.p - start)));
      sc.ws();
      if (sc.p < text.size() && text[sc.p] == ',') {
        ++sc.p;
        continue;
      }
      if (sc.p < text.size() && text[sc.p] == '}') {
        ++sc.p;
        break;
      }
      return newError("json: bad object");
    }
  }
  sc.ws();
  if (sc.p != text.size()) return newError("json: data after the object");
  return {};
}

const Value* member(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const Value* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFoldAscii(i.key(), key)) found = &i.value();
  }
  return found;
}

Error typeError(const Value& v, std::string_view want) {
  return newError(std::string("json: cannot read ") + typeName(v) + " as " + std::string(want));
}

Error decodeJson(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Error decodeJson(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Error decodeJson(const Value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return newError("json: number out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_float()) return newError("json: cannot read a fraction as an integer");
  return typeError(v, "integer");
}

Error decodeJson(const Value& v, int& out) {
  int64_t wide = out;
  if (Error e = decodeJson(v, wide)) return e;
  if (wide < INT32_MIN || wide > INT32_MAX) return newError("json: number out of range");
  out = static_cast<int>(wide);
  return {};
}

Error decodeJson(const Value& v, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeError(v, "number");
  out = v.get<double>();
  return {};
}

Error decodeJson(const Value& v, Value& out) {
  out = v;
  return {};
}

bool isNull(const Value& v) { return v.is_null(); }
bool isArray(const Value& v) { return v.is_array(); }
bool isObject(const Value& v) { return v.is_object(); }
size_t arraySize(const Value& v) { return v.size(); }
const Value& arrayAt(const Value& v, size_t i) { return v[i]; }

std::vector<std::pair<std::string, const Value*>> objectMembers(const Value& v) {
  std::vector<std::pair<std::string, const Value*>> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key(), &it.value());
  return out;
}

ObjectReader::ObjectReader(const Value& v) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    err_ = typeError(v, "object");
  }
}

}  // namespace pelora::cli::json
