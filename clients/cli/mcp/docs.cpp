// The documentation tools: the product's short documents, read from the
// service without signing in, so they work before `pelora login` and never
// touch the stored credentials.
#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// Reads one document object. DocList's entries come through here as well as the single document
// fetchDoc asks for, so a change to these names affects both tools.
Error decodeJson(const json::Value& v, ProductDoc& out) {
  json::ObjectReader r(v);
  r.field("slug", out.slug).field("title", out.title).field("summary", out.summary).field("body", out.body);
  return r.error();
}

namespace {

struct DocList {
  std::vector<ProductDoc> docs;
};

// The list is asked for as a required member, so a reply without "docs" is an error and not an
// empty list.
Error decodeJson(const json::Value& v, DocList& out) {
  json::ObjectReader r(v);
  r.required("docs", out.docs);
  return r.error();
}

}  // namespace

// The reply is decoded into a local list and moved out only on success, so a failed call leaves
// the caller's vector as it was.
Error fetchDocList(const Context& ctx, std::vector<ProductDoc>& out) {
  DocList list;
  if (Error e = callPublic(ctx, "GET", apiBase(), "/v1/docs", into(list))) return e;
  out = std::move(list.docs);
  return {};
}

Error fetchDoc(const Context& ctx, const std::string& slug, ProductDoc& out) {
  // One path segment, whatever the slug holds: "/" and "?" are escaped, and
  // a slug of dots is escaped too, so it is not read as "." or "..".
  std::string segment = pathEscape(slug);
  if (!slug.empty() && slug.find_first_not_of('.') == std::string::npos) {
    segment.clear();
    // The escape is written out by hand after pathEscape has run, because escaping it again would
    // turn its percent sign into "%25". A slug of ".." becomes "%2E%2E", while "a.b" keeps what
    // pathEscape returned.
    for (size_t i = 0; i < slug.size(); ++i) segment += "%2E";
  }
  return callPublic(ctx, "GET", apiBase(), "/v1/docs/" + segment, into(out));
}

std::string spelledOut(int64_t n) {
  static const char* words[] = {"no",    "one",  "two", "three",  "four",   "five",     "six",      "seven",
                                "eight", "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen"};
  // The number is the index into words, so this bound must match the table's sixteen entries: 0
  // gives "no", 15 gives "fifteen", and 16 falls through to the digits "16".
  if (n >= 0 && n <= 15) return words[n];
  return std::to_string(n);
}

std::string renderDocListFrom(const std::vector<ProductDoc>& docs) {
  std::string s = "What Pelora is, in " + spelledOut(static_cast<int64_t>(docs.size())) +
                  " short documents. Read one with pelora_explain.\n\n";
  for (const ProductDoc& d : docs) s += "  " + d.slug + " — " + d.title + "\n      " + d.summary + "\n";
  s += "\nThe prices in them are the live ones, read from the server when the document is.";
  return s;
}

// The text and the structured record are built from the same fetched list, so they cannot
// disagree. Bodies are left out of both.
Error mcpTopicsAnswer(const Context& ctx, McpToolResult& out) {
  std::vector<ProductDoc> docs;
  if (Error e = fetchDocList(ctx, docs)) return docsFailure(e);
  McpTopicsOut data;
  for (const ProductDoc& d : docs) data.topics.push_back({d.slug, d.title, d.summary});
  out.text = renderDocListFrom(docs);
  out.structured = structured(data);
  return {};
}

Error mcpExplainAnswer(const Context& ctx, const std::string& topic, McpToolResult& out) {
  std::string slug = topic;
  // Accepts a topic given as a file name: "intro.md" has eight characters and is cut to the five
  // of "intro".
  if (slug.size() >= 3 && hasSuffix(slug, ".md")) slug.resize(slug.size() - 3);
  slug = trimSpace(slug);
  ProductDoc doc;
  // For a 404, docsFailure passes on the service's own message; other failures are reported as the
  // documentation being out of reach.
  if (Error e = fetchDoc(ctx, slug, doc)) return docsFailure(e);
  out.text = doc.body;
  // The slug reported is the one in the reply, not the topic as typed.
  out.structured = structured(McpExplainOut{doc.slug, doc.title, doc.body});
  return {};
}

}  // namespace pelora::cli
