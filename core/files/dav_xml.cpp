#include "core/files/dav_xml.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include <expat.h>
#include <pugixml.hpp>

#include "core/files/dav_paths.h"

namespace pelora::client::files {

namespace {

const char* localNameOf(const char* name) {
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool is(const char* name, const char* local) { return std::strcmp(localNameOf(name), local) == 0; }

bool hasLocalName(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && is(node.name(), name);
}

bool allSpace(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

uint64_t readLength(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                               text[pos] == '\f' || text[pos] == '\v'))
    ++pos;
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return value;
}

std::string withoutQuotes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '"') out.push_back(c);
  return out;
}

void noteLeftOut(TDavLeftOut& leftOut, const std::string& path) {
  if (std::find(leftOut.paths.begin(), leftOut.paths.end(), path) != leftOut.paths.end()) return;
  if (leftOut.paths.size() < TDavLeftOut::kKept)
    leftOut.paths.push_back(path);
  else
    ++leftOut.more;
}

// The first text of one element, as a document tree would give its first
// text node: a run of character data between two pieces of markup (entity
// and character references decoded), skipped when it is only white space,
// or a CDATA section as written.
struct FirstText {
  std::string* into = nullptr;
  int depth = 0;  // the depth of the element whose text is read
  bool taken = false;
  std::string run;

  void begin(std::string* target, int elementDepth) {
    into = target;
    depth = elementDepth;
    taken = false;
    run.clear();
  }
  void text(int currentDepth, const char* data, int size) {
    if (into && !taken && currentDepth == depth) run.append(data, static_cast<size_t>(size));
  }
  // Markup at the element's own level ends a run of text.
  void boundary(int currentDepth, bool cdata) {
    if (!into || currentDepth != depth) return;
    if (!taken && (cdata || !allSpace(run))) {
      *into = std::move(run);
      taken = true;
    }
    run.clear();
  }
  // True when this ended the element whose text was read.
  bool end(int currentDepth) {
    if (!into || currentDepth != depth) return false;
    boundary(currentDepth, false);
    into = nullptr;
    return true;
  }
};

// How deep elements may nest; a listing needs 6, dead properties a few more.
constexpr int kMaxDepth = 256;

// One expat parser with the handlers every reader shares: depth, first
// texts, and the refusal of entity declarations. `Derived` supplies
// onStart(name, attributes) and onEnd() at the current depth.
template <class Derived>
class XmlStream {
 public:
  XmlStream() { create(); }
  ~XmlStream() {
    if (parser_) XML_ParserFree(parser_);
  }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  void restart() {
    if (parser_) XML_ParserFree(parser_);
    failed_ = false;
    rootSeen_ = false;
    depth_ = 0;
    text_ = FirstText{};
    mode_ = Mode::Undecided;
    pending_.clear();
    prolog_.clear();
    prologPending_ = false;
    names_.clear();
    nameStarts_.clear();
    resume_ = 0;
    quote_ = 0;
    listening_ = false;
    create();
  }

  bool feed(const char* data, size_t size) {
    if (failed_) return false;
    // A whole body handed over at once is read in pieces, so that what is
    // pending never holds more than a piece and a cut token.
    while (!failed_ && size > 0 && mode_ != Mode::Expat) {
      const size_t piece = std::min<size_t>(size, 64u << 10);
      pending_.append(data, piece);
      data += piece;
      size -= piece;
      scan(false);
    }
    if (!failed_ && size > 0) return feedExpat(data, size);
    return !failed_;
  }

  bool finish() {
    if (failed_) return false;
    if (mode_ != Mode::Expat) {
      scan(true);
      if (!failed_ && mode_ != Mode::Expat) {
        if (!pending_.empty() || !names_.empty()) failed_ = true;  // a cut token, or elements left open
        return !failed_ && rootSeen_;
      }
      if (failed_) return false;
    }
    if (XML_Parse(parser_, nullptr, 0, XML_TRUE) != XML_STATUS_OK) failed_ = true;
    return !failed_ && rootSeen_;
  }

 protected:
  void fail() {
    if (failed_) return;
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
  bool failed() const { return failed_; }
  int depth() const { return depth_; }
  void readText(std::string* into) {
    text_.begin(into, depth_);
    listenForText(true);
  }

 private:
  void create() {
    parser_ = XML_ParserCreate(nullptr);
    if (!parser_) {
      failed_ = true;
      return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::start, &XmlStream::end);
    XML_SetEntityDeclHandler(parser_, &XmlStream::entity);
  }
  // Text and what ends a run of it matter only while an element's text is
  // read; the rest of the time expat is spared the calls.
  void listenForText(bool on) {
    listening_ = on;
    XML_SetCharacterDataHandler(parser_, on ? &XmlStream::characters : nullptr);
    XML_SetCdataSectionHandler(parser_, on ? &XmlStream::cdataStart : nullptr, on ? &XmlStream::cdataEnd : nullptr);
    XML_SetCommentHandler(parser_, on ? &XmlStream::comment : nullptr);
    XML_SetProcessingInstructionHandler(parser_, on ? &XmlStream::instruction : nullptr);
  }
  static XmlStream& of(void* data) { return *static_cast<XmlStream*>(data); }
  static void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    XmlStream& self = of(data);
    if (self.failed_) return;
    self.text_.boundary(self.depth_, false);
    ++self.depth_;
    if (self.depth_ == 1) self.rootSeen_ = true;
    // Each open element costs the parser memory of its own, far more than
    // the few bytes of its tag: a document nested deeper than any listing
    // is refused rather than paid for.
    if (self.depth_ > kMaxDepth) {
      self.fail();
      return;
    }
    static_cast<Derived&>(self).onStart(name, attributes);
  }
  static void end(void* data, const XML_Char*) {
    XmlStream& self = of(data);
    if (self.failed_) return;
    if (self.text_.end(self.depth_)) self.listenForText(false);
    static_cast<Derived&>(self).onEnd();
    --self.depth_;
  }
  static void characters(void* data, const XML_Char* text, int size) {
    XmlStream& self = of(data);
    self.text_.text(self.depth_, text, size);
  }
  static void cdataStart(void* data) {
    XmlStream& self = of(data);
    self.text_.boundary(self.depth_, false);
  }
  static void cdataEnd(void* data) {
    XmlStream& self = of(data);
    self.text_.boundary(self.depth_, true);
  }
  static void comment(void* data, const XML_Char*) {
    XmlStream& self = of(data);
    self.text_.boundary(self.depth_, false);
  }
  static void instruction(void* data, const XML_Char*, const XML_Char*) {
    XmlStream& self = of(data);
    self.text_.boundary(self.depth_, false);
  }
  static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                     const XML_Char*, const XML_Char*) {
    of(data).fail();
  }

  bool feedExpat(const char* data, size_t size) {
    while (!failed_ && size > 0) {
      // Expat copies what it is given into its own buffer: pieces keep that
      // copy small when a whole body is handed over at once.
      const int piece = static_cast<int>(std::min<size_t>(size, 64u << 10));
      if (XML_Parse(parser_, data, piece, XML_FALSE) != XML_STATUS_OK) failed_ = true;
      data += piece;
      size -= static_cast<size_t>(piece);
    }
    return !failed_;
  }

  // Hands the document to expat: what was read of it so far (only ever the
  // part before the root element) and what is still pending.
  void switchToExpat() {
    mode_ = Mode::Expat;
    std::string rest = std::move(pending_);
    pending_.clear();
    std::string prolog = std::move(prolog_);
    prolog_.clear();
    if (prologPending_) prolog.clear();  // still at the start of what is pending
    if (feedExpat(prolog.data(), prolog.size())) feedExpat(rest.data(), rest.size());
  }

  // The fast reader of the common case: a UTF-8 document without a document
  // type. It checks what a listing needs (tags nest and match, attributes
  // are quoted, references are known, nothing but white space lies outside
  // the root) and reports the same events as expat. Anything else (another
  // encoding, a document type) goes to expat before the root element starts.
  void scan(bool final) {
    const char* b = pending_.data();
    const size_t n = pending_.size();
    size_t pos = 0;
    if (mode_ == Mode::Undecided) {
      if (n < 4 && !final) return;
      const auto u = [&](size_t i) { return i < n ? static_cast<unsigned char>(b[i]) : 0x100u; };
      if ((u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE) || u(0) == 0 || (n > 1 && u(1) == 0)) {
        switchToExpat();
        return;
      }
      if (u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) pos = 3;
      mode_ = Mode::Fast;
    }
    while (pos < n && !failed_) {
      if (b[pos] != '<') {
        const char* lt = static_cast<const char*>(std::memchr(b + pos, '<', n - pos));
        size_t end = lt ? static_cast<size_t>(lt - b) : n;
        if (!lt && !final && listening_) {
          // A reference or a line end cut by the end of this piece waits
          // for the next one.
          const char* amp = static_cast<const char*>(memrchr(b + pos, '&', end - pos));
          if (amp && !std::memchr(amp, ';', static_cast<size_t>(b + end - amp))) {
            if (b + end - amp > 16) return fail();
            end = static_cast<size_t>(amp - b);
          } else if (end > pos && b[end - 1] == '\r') {
            --end;
          }
        }
        if (end > pos && !text(b + pos, end - pos)) return fail();
        pos = end;
        if (!lt) break;
        continue;
      }
      const size_t left = n - pos;
      if (left < 9 && !final) break;
      const std::string_view at(b + pos, left);
      if (at.rfind("<!--", 0) == 0) {
        const size_t end = find(at, "-->", 4);
        if (end == std::string_view::npos) break;
        boundary(false);
        pos += end + 3;
      } else if (at.rfind("<![CDATA[", 0) == 0) {
        if (depth_ == 0) return fail();
        const size_t end = find(at, "]]>", 9);
        if (end == std::string_view::npos) break;
        boundary(false);
        if (listening_) text_.text(depth_, b + pos + 9, static_cast<int>(end - 9));
        boundary(true);
        pos += end + 3;
      } else if (at.rfind("<?", 0) == 0) {
        const size_t end = find(at, "?>", 2);
        if (end == std::string_view::npos) break;
        if (!rootSeen_ && prolog_.empty() && pos <= 3) {
          if (!utf8Declaration(at.substr(2, end - 2))) return switchToExpat();
          // The declaration is what expat needs of the prolog should the
          // document go to it; comments and white space it can do without.
          prolog_.assign(b, pos + end + 2);
          prologPending_ = true;
        }
        boundary(false);
        pos += end + 2;
      } else if (at.rfind("<!", 0) == 0) {
        // A document type: expat reads it (and refuses entity declarations).
        if (rootSeen_) return fail();
        return switchToExpat();
      } else if (at[1] == '/') {
        const char* gt = static_cast<const char*>(std::memchr(b + pos, '>', left));
        if (!gt) break;
        size_t nameEnd = static_cast<size_t>(gt - b);
        while (nameEnd > pos + 2 && isSpace(b[nameEnd - 1])) --nameEnd;
        const std::string_view name(b + pos + 2, nameEnd - pos - 2);
        if (nameStarts_.empty() || std::string_view(names_).substr(nameStarts_.back()) != name) return fail();
        end(this, nullptr);
        closeName();
        pos = static_cast<size_t>(gt - b) + 1;
      } else {
        size_t gt = endOfTag(b, pos, n);
        if (gt == std::string_view::npos) break;
        if (!startTag(b, pos, gt)) return fail();
        pos = gt + 1;
      }
      resume_ = 0;
      quote_ = 0;
    }
    pending_.erase(0, pos);
    if (pos > 0) prologPending_ = false;
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Where `what` begins in the token, searching from where the last piece
  // left off; a miss notes where to go on.
  size_t find(std::string_view token, const char* what, size_t from) {
    const size_t found = token.find(what, std::max(from, resume_));
    if (found == std::string_view::npos) resume_ = token.size() > 3 ? token.size() - 3 : 0;
    return found;
  }

  // The index of the '>' that ends the start tag at `pos`, outside quotes.
  size_t endOfTag(const char* b, size_t pos, size_t n) {
    for (size_t i = pos + std::max<size_t>(resume_, 1); i < n; ++i) {
      const char c = b[i];
      if (quote_) {
        if (c == quote_) quote_ = 0;
      } else if (c == '"' || c == '\'') {
        quote_ = c;
      } else if (c == '>') {
        return i;
      } else if (c == '<') {
        fail();
        return std::string_view::npos;
      }
    }
    resume_ = n - pos;
    return std::string_view::npos;
  }

  static bool badNameChar(char c) {
    return isSpace(c) || c == '<' || c == '>' || c == '/' || c == '=' || c == '"' || c == '\'' || c == '&';
  }

  bool startTag(const char* b, size_t pos, size_t gt) {
    if (rootSeen_ && depth_ == 0) return false;  // a second root
    size_t e = gt;
    const bool empty = e > pos + 1 && b[e - 1] == '/';
    if (empty) --e;
    size_t i = pos + 1;
    while (i < e && !badNameChar(b[i])) ++i;
    if (i == pos + 1 || (i < e && !isSpace(b[i]))) return false;
    tagName_.assign(b + pos + 1, i - pos - 1);
    size_t count = 0;
    while (true) {
      const size_t before = i;
      while (i < e && isSpace(b[i])) ++i;
      if (i >= e) break;
      if (i == before) return false;  // attributes are set apart by white space
      const size_t nameStart = i;
      while (i < e && !badNameChar(b[i])) ++i;
      if (i == nameStart) return false;
      const size_t nameEnd = i;
      while (i < e && isSpace(b[i])) ++i;
      if (i >= e || b[i] != '=') return false;
      ++i;
      while (i < e && isSpace(b[i])) ++i;
      if (i >= e || (b[i] != '"' && b[i] != '\'')) return false;
      const char* close = static_cast<const char*>(std::memchr(b + i + 1, b[i], e - i - 1));
      if (!close) return false;
      if (attributes_.size() < 2 * (count + 1)) attributes_.resize(2 * (count + 1));
      attributes_[2 * count].assign(b + nameStart, nameEnd - nameStart);
      std::string& value = attributes_[2 * count + 1];
      value.clear();
      if (!decode(value, b + i + 1, static_cast<size_t>(close - b) - i - 1, true)) return false;
      ++count;
      i = static_cast<size_t>(close - b) + 1;
    }
    pointers_.clear();
    for (size_t k = 0; k < 2 * count; ++k) pointers_.push_back(attributes_[k].c_str());
    pointers_.push_back(nullptr);
    nameStarts_.push_back(names_.size());
    names_ += tagName_;
    start(this, tagName_.c_str(), pointers_.data());
    if (failed_) return true;  // already failed; the caller stops
    if (empty) {
      end(this, nullptr);
      closeName();
    }
    return true;
  }

  void closeName() {
    names_.resize(nameStarts_.back());
    nameStarts_.pop_back();
  }

  // Character data between markup: white space only outside the root; the
  // text of an element that is being read, with references decoded and line
  // ends made "\n".
  bool text(const char* data, size_t size) {
    if (depth_ == 0) {
      for (size_t i = 0; i < size; ++i)
        if (!isSpace(data[i])) return false;
      return true;
    }
    if (!listening_) return true;
    if (!std::memchr(data, '&', size) && !std::memchr(data, '\r', size)) {
      text_.text(depth_, data, static_cast<int>(size));
      return true;
    }
    scratch_.clear();
    if (!decode(scratch_, data, size, false)) return false;
    text_.text(depth_, scratch_.data(), static_cast<int>(scratch_.size()));
    return true;
  }

  void boundary(bool cdata) {
    if (listening_) text_.boundary(depth_, cdata);
  }

  // Appends `data` with its references decoded; in an attribute value, white
  // space characters become spaces.
  static bool decode(std::string& out, const char* data, size_t size, bool attribute) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (c == '&') {
        const char* semi = static_cast<const char*>(std::memchr(data + i, ';', std::min<size_t>(size - i, 16)));
        if (!semi) return false;
        const std::string_view ref(data + i + 1, static_cast<size_t>(semi - data) - i - 1);
        if (!appendReference(out, ref)) return false;
        i = static_cast<size_t>(semi - data);
      } else if (c == '\r') {
        if (i + 1 < size && data[i + 1] == '\n') ++i;
        out.push_back(attribute ? ' ' : '\n');
      } else if (attribute && (c == '\t' || c == '\n')) {
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    return true;
  }

  static bool appendReference(std::string& out, std::string_view ref) {
    if (ref == "lt") return out.push_back('<'), true;
    if (ref == "gt") return out.push_back('>'), true;
    if (ref == "amp") return out.push_back('&'), true;
    if (ref == "quot") return out.push_back('"'), true;
    if (ref == "apos") return out.push_back('\''), true;
    if (ref.size() < 2 || ref[0] != '#') return false;
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t code = 0;
    for (char d : digits) {
      int v = d >= '0' && d <= '9'          ? d - '0'
              : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                            : -1;
      if (v < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF ||
        (code < 0x20 && code != 0x9 && code != 0xA && code != 0xD))
      return false;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  // True unless the declaration of this document names an encoding other
  // than UTF-8 (or its subset US-ASCII).
  static bool utf8Declaration(std::string_view pi) {
    if (pi.rfind("xml", 0) != 0 || (pi.size() > 3 && !isSpace(pi[3]))) return true;  // another instruction
    const size_t at = pi.find("encoding");
    if (at == std::string_view::npos) return true;
    size_t q = pi.find_first_of("\"'", at);
    if (q == std::string_view::npos) return false;
    const size_t close = pi.find(pi[q], q + 1);
    if (close == std::string_view::npos) return false;
    std::string name(pi.substr(q + 1, close - q - 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
  }

  enum class Mode { Undecided, Fast, Expat };

  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  bool rootSeen_ = false;
  int depth_ = 0;
  FirstText text_;
  Mode mode_ = Mode::Undecided;
  bool listening_ = false;
  std::string pending_;         // bytes of a token the last piece cut
  std::string prolog_;          // the document's declaration, for a hand-over to expat
  bool prologPending_ = false;  // the declaration is still in pending_
  size_t resume_ = 0;           // where the search for the end of the pending token goes on
  char quote_ = 0;              // the quote a pending start tag is inside of
  std::string names_;           // the names of the open elements, one after the other
  std::vector<size_t> nameStarts_;
  std::string tagName_;
  std::vector<std::string> attributes_;
  std::vector<const char*> pointers_;
  std::string scratch_;
};

}  // namespace

std::string localName(const pugi::xml_node& element) { return localNameOf(element.name()); }

pugi::xml_node childByLocalName(const pugi::xml_node& element, const char* name) {
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    if (hasLocalName(child, name)) return child;
  return {};
}

// The multistatus walk. Depths: 1 multistatus, 2 response, 3 href and
// propstat, 4 status and prop, 5 the properties, 6 collection.
struct MultistatusReader::State : XmlStream<MultistatusReader::State> {
  // What one successful propstat sets.
  struct Props {
    bool hasType = false;
    bool collection = false;
    bool hasLength = false;
    std::string length;
    bool hasModified = false;
    std::string modified;
    bool hasEtag = false;
    std::string etag;
  };

  State(const std::string& requestedPath, bool skip)
      : base(stripTrailingSlashes(requestedPath.empty() ? "/" : requestedPath)), skipSelf(skip) {}

  void clear() {
    restart();
    inResponse = inPropstat = inProp = inType = false;
    entries.clear();
    leftOut = TDavLeftOut{};
  }

  void onStart(const char* name, const char**) {
    switch (depth()) {
      case 1:
        if (!is(name, "multistatus")) fail();
        break;
      case 2:
        inResponse = is(name, "response");
        if (inResponse) {
          hrefSeen = false;
          href.clear();
          entry = TDavEntry{};
        }
        break;
      case 3:
        if (!inResponse) break;
        if (!hrefSeen && is(name, "href")) {
          hrefSeen = true;
          readText(&href);
        } else if (is(name, "propstat")) {
          inPropstat = true;
          statusSeen = propSeen = false;
          status.clear();
          props = Props{};
        }
        break;
      case 4:
        if (!inPropstat) break;
        if (!statusSeen && is(name, "status")) {
          statusSeen = true;
          readText(&status);
        } else if (!propSeen && is(name, "prop")) {
          propSeen = inProp = true;
        }
        break;
      case 5:
        if (!inProp) break;
        if (!props.hasType && is(name, "resourcetype")) {
          props.hasType = inType = true;
        } else if (!props.hasLength && is(name, "getcontentlength")) {
          props.hasLength = true;
          readText(&props.length);
        } else if (!props.hasModified && is(name, "getlastmodified")) {
          props.hasModified = true;
          readText(&props.modified);
        } else if (!props.hasEtag && is(name, "getetag")) {
          props.hasEtag = true;
          readText(&props.etag);
        }
        break;
      case 6:
        if (inType && is(name, "collection")) props.collection = true;
        break;
      default:
        break;
    }
  }

  void onEnd() {
    switch (depth()) {
      case 2:
        if (inResponse) endResponse();
        inResponse = false;
        break;
      case 3:
        if (inPropstat) endPropstat();
        inPropstat = false;
        break;
      case 4:
        inProp = false;
        break;
      case 5:
        inType = false;
        break;
      default:
        break;
    }
  }

  void endPropstat() {
    // A propstat without a status counts as successful.
    if (statusSeen && (status.size() < 3 || status.find("200") == std::string::npos)) return;
    if (!propSeen) return;
    if (props.hasType) entry.isCollection = props.collection;
    if (props.hasLength) {
      entry.size = readLength(props.length);
      entry.hasSize = true;
    }
    if (props.hasModified) entry.modified = parseHttpDate(props.modified);
    if (props.hasEtag) entry.etag = withoutQuotes(props.etag);
  }

  void endResponse() {
    if (!hrefSeen) return;
    std::string path = decodeHref(hrefPath(href));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (skipSelf && path == base) return;
    const size_t slash = path.rfind('/');
    if (slash == path.size() - 1) return;  // the path "/": no name
    // A decoded href can carry "..", a backslash or a NUL that would lead a
    // later step outside the sync root; such a response is not listed.
    if (!isSafePath(path)) {
      noteLeftOut(leftOut, path);
      return;
    }
    entry.name.assign(path, slash == std::string::npos ? 0 : slash + 1);
    entries.push_back(std::move(entry));
  }

  const std::string base;
  const bool skipSelf;
  bool inResponse = false, inPropstat = false, inProp = false, inType = false;
  bool hrefSeen = false, statusSeen = false, propSeen = false;
  std::string href, status;
  Props props;
  TDavEntry entry;
  std::vector<TDavEntry> entries;
  TDavLeftOut leftOut;
};

MultistatusReader::MultistatusReader(const std::string& requestedPath, bool skipSelf)
    : state_(std::make_unique<State>(requestedPath, skipSelf)) {}
MultistatusReader::~MultistatusReader() = default;
void MultistatusReader::reset() { state_->clear(); }
bool MultistatusReader::feed(const char* data, size_t size) { return state_->feed(data, size); }
bool MultistatusReader::finish() { return state_->finish(); }
std::vector<TDavEntry>& MultistatusReader::entries() { return state_->entries; }
const TDavLeftOut& MultistatusReader::leftOut() const { return state_->leftOut; }

// The change-feed walk: 1 changes (token and state), 2 container.
struct ChangesReader::State : XmlStream<ChangesReader::State> {
  void clear() {
    restart();
    out = TDavChanges{};
    leftOut = TDavLeftOut{};
    inContainer = false;
  }

  void onStart(const char* name, const char** attributes) {
    if (depth() == 1) {
      if (!is(name, "changes")) {
        fail();
        return;
      }
      for (const char** a = attributes; a[0]; a += 2) {
        if (std::strcmp(a[0], "token") == 0) out.token = a[1];
        if (std::strcmp(a[0], "state") == 0) out.complete = std::strcmp(a[1], "ok") == 0;
      }
    } else if (depth() == 2 && is(name, "container")) {
      inContainer = true;
      text.clear();
      readText(&text);
    }
  }

  void onEnd() {
    if (depth() != 2 || !inContainer) return;
    inContainer = false;
    std::string path = decodeHref(hrefPath(text));
    if (path.empty()) return;
    path = stripTrailingSlashes(path);
    if (!isSafePath(path)) {  // would name a folder outside the share
      noteLeftOut(leftOut, path);
      return;
    }
    out.containers.push_back(std::move(path));
  }

  bool inContainer = false;
  std::string text;
  TDavChanges out;
  TDavLeftOut leftOut;
};

ChangesReader::ChangesReader() : state_(std::make_unique<State>()) {}
ChangesReader::~ChangesReader() = default;
void ChangesReader::reset() { state_->clear(); }
bool ChangesReader::feed(const char* data, size_t size) { return state_->feed(data, size); }
bool ChangesReader::finish() { return state_->finish(); }
TDavChanges& ChangesReader::changes() { return state_->out; }
const TDavLeftOut& ChangesReader::leftOut() const { return state_->leftOut; }

bool parseMultistatus(const std::string& body, const std::string& requestedPath, std::vector<TDavEntry>& entries,
                      bool skipSelf, TDavLeftOut* leftOut) {
  MultistatusReader reader(requestedPath, skipSelf);
  if (!reader.feed(body.data(), body.size()) || !reader.finish()) return false;
  if (entries.empty()) {
    entries = std::move(reader.entries());
  } else {
    entries.insert(entries.end(), std::make_move_iterator(reader.entries().begin()),
                   std::make_move_iterator(reader.entries().end()));
  }
  if (leftOut) *leftOut = reader.leftOut();
  return true;
}

bool parseChanges(const std::string& body, TDavChanges& out, TDavLeftOut* leftOut) {
  ChangesReader reader;
  if (!reader.feed(body.data(), body.size()) || !reader.finish()) return false;
  TDavChanges& read = reader.changes();
  out.token = std::move(read.token);
  out.complete = read.complete;
  out.containers.insert(out.containers.end(), std::make_move_iterator(read.containers.begin()),
                        std::make_move_iterator(read.containers.end()));
  if (leftOut) *leftOut = reader.leftOut();
  return true;
}

std::string changesRequestBody(const std::string& since, int32_t waitSeconds) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><H:changes xmlns:H=\"urn:pelora:files\" since=\"";
  body += xmlEscape(since);
  body += "\" wait=\"";
  body += std::to_string(waitSeconds > 0 ? waitSeconds : 0);
  body += "\"/>";
  return body;
}

}  // namespace pelora::client::files
