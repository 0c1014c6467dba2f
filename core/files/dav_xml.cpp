#include "core/files/dav_xml.h"

#include <algorithm>
#include <climits>
#include <cstring>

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
    create();
  }

  bool feed(const char* data, size_t size) {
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

  bool finish() {
    if (!failed_ && XML_Parse(parser_, nullptr, 0, XML_TRUE) != XML_STATUS_OK) failed_ = true;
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

  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  bool rootSeen_ = false;
  int depth_ = 0;
  FirstText text_;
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
    if (props.hasLength) entry.size = readLength(props.length);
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
