// The line protocol of `pelora mcp`, line for line: what goes in on standard
// input and what comes out on standard output, over real file descriptors.
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/api.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"
#include "cli/process.h"
#include "cli/tests/helpers.h"
#include "cli/text.h"

namespace pelora::cli {
namespace {

// A file with the given content, open for reading; removed when done.
class InputFile {
 public:
  // mkstemp writes the chosen name over the X's, so the template has to be a writable array, and
  // the path is copied only after the call.
  explicit InputFile(const std::string& content) {
    char tmpl[] = "/tmp/pelora-mcp-in-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    // write may take less than it was given; the offset carries on from there until the whole
    // content is in the file.
    size_t off = 0;
    while (off < content.size()) off += static_cast<size_t>(::write(fd_, content.data() + off, content.size() - off));
    // Writing left the offset at the end; without the rewind a reader would see end of input at
    // once.
    lseek(fd_, 0, SEEK_SET);
  }
  // The object owns both the descriptor and the file, so a number taken from fd() must not be used
  // after this runs.
  ~InputFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The outcome of one server run: the output bytes untouched in raw, and the same output cut into
// lines with blank ones left out.
struct Served {
  Error err;
  std::vector<std::string> lines;
  std::string raw;
};

// Runs the server in the calling thread over files. A regular file comes to its end, so serveMCP
// returns by itself; tests that need it to keep waiting use pipes instead.
Served serve(const std::string& input) {
  InputFile in(input);
  // The same helper serves for output, since mkstemp opens the file for reading and writing.
  InputFile out("");
  Served s;
  s.err = serveMCP(Context(), in.fd(), out.fd());
  // The server wrote through this same descriptor, so the offset has to go back before the output
  // can be read.
  lseek(out.fd(), 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out.fd(), buf, sizeof buf)) > 0) s.raw.append(buf, static_cast<size_t>(n));
  // The last line feed leaves an empty piece behind, which is dropped. A test that cares about
  // stray blank lines compares raw.
  for (std::string& l : splitString(s.raw, '\n')) {
    if (!l.empty()) s.lines.push_back(l);
  }
  return s;
}

// Sends one line and gives back its answer, or an empty string when there is none. A second line
// of output fails the test.
std::string answer(const std::string& line) {
  Served s = serve(line + "\n");
  EXPECT_TRUE(s.err.ok()) << s.err.text();
  EXPECT_LE(s.lines.size(), 1u) << s.raw;
  return s.lines.empty() ? std::string() : s.lines[0];
}

TEST(McpProtocol, GoldenLines) {
  struct Case {
    const char* in;
    const char* out;  // empty: no answer at all
  };
  // Besides the answers themselves, the table fixes the spelling: 2.50 keeps its zero and the
  // members of an object id keep their order. In the line with id 01 the id is as unreadable as
  // the rest, so the error carries null, while "r-2" is a valid id before the bad escape and is
  // sent back.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      // Ids come back as they were sent, re-escaped and without white space.
      {R"({"jsonrpc":"2.0","id":"a<b","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\u003cb","result":{}})"},
      {R"({"id": { "b" : [1, 2.50, "x"] , "a": null }, "method": "ping"})",
       R"({"jsonrpc":"2.0","id":{"b":[1,2.50,"x"],"a":null},"result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"ID":3,"METHOD":"ping"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      // Parse errors: one answer, id null.
      {R"([{"id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"42", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":1,"method":"ping")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"method":5})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"id":01,"method":"ping","x":"\q"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      // A request that cannot be read whole but whose id can: the error goes
      // back with that id, so the client's call ends at once.
      {R"({"id":1,"method":5})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":"r-2","method":"ping","x":"\q"})",
       R"({"jsonrpc":"2.0","id":"r-2","error":{"code":-32700,"message":"parse error"}})"},
      {R"({"jsonrpc":"2.0","id":[3, "<"],"method":"ping","x":1.2.3})",
       R"({"jsonrpc":"2.0","id":[3,"\u003c"],"error":{"code":-32700,"message":"parse error"}})"},
      // A lone surrogate escape reads as U+FFFD; in an id it goes back as it came.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", R"({"jsonrpc":"2.0","id":"\ud800","result":{}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"x\udc00"})",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32601,\"message\":\"method not found: x\xef\xbf\xbd\"}}"},
      // Unknown methods, exactly as spelled; escaping inside the message.
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {R"({"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})"},
      {"{\"id\":1,\"method\":\"<&>\xe2\x80\xa8\xe2\x80\xa9\"}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: \u003c\u0026\u003e\u2028\u2029"}})"},
      // Notifications and nothing-lines get no answer.
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {"null", ""},
      {"   \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.in), c.out) << c.in;
}

// A tool call whose arguments hold a lone surrogate runs, with U+FFFD in
// its place, and is answered with its id.
TEST(McpProtocol, ToolCallWithALoneSurrogateIsAnsweredWithItsId) {
  const std::string got = answer(
      R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"pelora_\ud800","arguments":{"workspace":"\udfff"}}})");
  nlohmann::json v = nlohmann::json::parse(got);
  EXPECT_EQ(v["id"], 12) << got;
  // An unknown tool is a successful response whose result says isError, not a protocol error with
  // a code.
  EXPECT_EQ(v["result"]["isError"], true) << got;
  EXPECT_EQ(v["result"]["content"][0]["text"], "no such tool: pelora_\xef\xbf\xbd") << got;
}

// The cut byte stands in the id and in the method name, and both come back as U+FFFD, so the
// output is valid UTF-8 even where it echoes the input.
TEST(McpProtocol, InvalidUtf8IsWrittenAsReplacementCharacterAndNeverThrows) {
  // A method name cut inside a character (the bytes of "é" without their end).
  EXPECT_EQ(answer("{\"id\":\"\xc3\",\"method\":\"x\xc3\"}"),
            "{\"jsonrpc\":\"2.0\",\"id\":\"\xef\xbf\xbd\",\"error\":{\"code\":-32601,\"message\":\"method not found: "
            "x\xef\xbf\xbd\"}}");
  // A record whose text was cut at a byte boundary (a file tail, a label).
  McpReadFileOut r{"box", "/tmp/a", std::string("ab\xe2\x82", 4) + "\xff" + "z", true};
  // Declared outside the macro so the text written inside it can be compared afterwards. The JSON
  // library's own dump throws on invalid UTF-8 by default, which is what must not get through
  // here.
  std::string text;
  EXPECT_NO_THROW(text = json::write(encodeRecord(r)));
  EXPECT_EQ(text, R"({"box":"box","path":"/tmp/a","content":"ab\ufffd\ufffd\ufffdz","truncated":true})");
}

TEST(McpProtocol, EmptyAndWhiteLinesBetweenRequestsAreSkipped) {
  // The input mixes empty lines, a line of spaces and both line endings; the carriage return
  // before the line feed must not spoil the request.
  Served s = serve("\n  \r\n{\"id\":1,\"method\":\"ping\"}\r\n\n{\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_TRUE(s.err.ok());
  // Compared as raw bytes, so an empty line written in answer to an empty line would show.
  EXPECT_EQ(s.raw, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

TEST(McpProtocol, LastLineWithoutLineFeedIsAnsweredAndTheServerEnds) {
  // The second request ends with the input and not with a line feed, so the reader has to hand
  // over what it holds at end of input.
  Served s = serve("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}");
  EXPECT_TRUE(s.err.ok());
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(McpProtocol, RequestOfSeveralMegabytesIsReadWhole) {
  // The id alone is 3 MiB, three times the reader's buffer.
  std::string big(3 << 20, 'x');
  // The short second request shows that the reader finds the start of the next line after the long
  // one.
  Served s = serve("{\"id\":\"" + big + "\",\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_TRUE(s.err.ok());
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0], "{\"jsonrpc\":\"2.0\",\"id\":\"" + big + "\",\"result\":{}}");
  EXPECT_EQ(s.lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(McpProtocol, InitializeEchoesTheVersionAndNamesTheAgent) {
  // The agent label is shared by the whole process, so a known value is set first; otherwise the
  // unchanged label below would prove nothing.
  setMCPAgent("before", "1");
  json::Value r;
  ASSERT_FALSE(json::parse(answer(R"({"id":1,"method":"initialize"})"), r));
  // The version the server names when the client asks for none.
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(agentLabel(), "before/1");  // no client name: unchanged

  // The version comes back as asked, even this made-up one, and the client's name is trimmed
  // before it goes into the label.
  std::string line = answer(
      R"({"id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01","clientInfo":{"name":" Claude ","version":"0.9"}}})");
  ASSERT_FALSE(json::parse(line, r));
  EXPECT_EQ(r["result"]["protocolVersion"], "1999-01-01");
  // A braced list of pairs whose first parts are strings becomes a JSON object. The version is
  // written out here, so this line has to change along with the program's version.
  EXPECT_EQ(r["result"]["serverInfo"], json::Value({{"name", "pelora"}, {"version", "3.11.0"}}));
  EXPECT_EQ(r["result"]["capabilities"], json::Value({{"tools", json::Value::object()}}));
  EXPECT_EQ(agentLabel(), "Claude/0.9");
  // Members of the result in ascending order.
  EXPECT_LT(line.find("\"capabilities\""), line.find("\"instructions\""));
  // The positions are compared in the line as written, because the parsed value sorts its members
  // and could not show the order on the wire.
  EXPECT_LT(line.find("\"instructions\""), line.find("\"protocolVersion\""));
  EXPECT_LT(line.find("\"protocolVersion\""), line.find("\"serverInfo\""));

  // Unreadable params count as empty.
  ASSERT_FALSE(json::parse(answer(R"({"id":3,"method":"initialize","params":{"protocolVersion":5}})"), r));
  // A protocolVersion of the wrong type falls back to the default version and is not answered with
  // an error.
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-06-18");
  // Puts a neutral label back, since it would otherwise carry over into later tests in the same
  // process.
  setMCPAgent("pelora-tests", "");
}

TEST(McpProtocol, InstructionsAreSevenParagraphs) {
  const std::string& text = mcpInstructions();
  std::vector<std::string> paragraphs;
  size_t start = 0;
  // Cuts the text at blank lines. After a cut at position n the next paragraph starts at n + 2,
  // past both line feeds; the last one has no blank line after it and is added below the loop.
  for (size_t at; (at = text.find("\n\n", start)) != std::string::npos; start = at + 2) {
    paragraphs.push_back(text.substr(start, at - start));
  }
  paragraphs.push_back(text.substr(start));
  // An ASSERT, because the loop below indexes seven paragraphs without looking at the size.
  ASSERT_EQ(paragraphs.size(), 7u);
  const char* rules[] = {
      // The first rule is one sentence over two lines.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "Pelora is one customer's account: the organizations they are in, the workspaces they can use there, the "
      "machines attached to them, the jobs those machines run, and what it costs.",
      "Never announce an action you have not taken.",
      "Quote before you commit.",
      "Pass data as data.",
      "Let the customer confirm what does not come back.",
      "Invite only who the customer named.",
      "Check rather than assume.",
  };
  for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(hasPrefix(paragraphs[i], rules[i])) << paragraphs[i];
  EXPECT_NE(text.find("A machine bills from the minute it boots."), std::string::npos);
  EXPECT_NE(text.find("A command line is for the command."), std::string::npos);
  EXPECT_NE(text.find("That confirmation is the customer's to give, not yours to fill in."), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(McpProtocol, ToolCallsWhoseArgumentsCannotBeRead) {
  // The requests below all have id 1 so that one expected line fits them. The line itself parses,
  // so the failure is reported as a tool result and not as code -32700.
  const std::string unreadable =
      R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"could not read the tool arguments","type":"text"}],"isError":true}})";
  // The first three fail in the params themselves: none given, a string, a name that is a number.
  // The rest name real tools and fail on a type, such as text or 1.5 where a whole number is due,
  // or on an arguments or _meta value that is no object.
  const char* lines[] = {
      R"({"id":1,"method":"tools/call"})",
      R"({"id":1,"method":"tools/call","params":"pelora_topics"})",
      R"({"id":1,"method":"tools/call","params":{"name":7}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_wait","arguments":{"seconds":"10"}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_wait","arguments":{"seconds":1.5}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_describe_environment","arguments":{"version":"2"}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_install_applications","arguments":{"apps":"comfyui"}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_set_budget","arguments":{"monthly_usd":"5"}}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_topics","arguments":[]}})",
      R"({"id":1,"method":"tools/call","params":{"name":"pelora_topics","_meta":"x"}})",
  };
  for (const char* l : lines) EXPECT_EQ(answer(l), unreadable) << l;

  // params null: no name, so no tool answers to it.
  EXPECT_EQ(
      answer(R"({"id":2,"method":"tools/call","params":null})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"no such tool: ","type":"text"}],"isError":true}})");
  // A read tool's name in other letter case is no read tool.
  EXPECT_EQ(
      answer(R"({"id":3,"method":"tools/call","params":{"name":"PELORA_TOPICS"}})"),
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"text":"no such tool: PELORA_TOPICS","type":"text"}],"isError":true}})");
}

TEST(McpProtocol, ArgumentsDecodeByExactOrFoldedNames) {
  json::Value v;
  ASSERT_FALSE(json::parse(
      R"({"Workspace":"w","TOPIC":"t","apps":["a","b"],"version":3,"monthly_usd":12,"for":"job","stdin":"in","unknown":{"x":1},"seconds":null})",
      v));
  McpArgs a;
  // Names match in any letter case (Workspace, TOPIC), and a member that fits no argument is
  // passed over without an error.
  ASSERT_FALSE(decodeRecord(v, a));
  EXPECT_EQ(a.workspace, "w");
  EXPECT_EQ(a.topic, "t");
  EXPECT_EQ(a.apps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.version, 3);
  // 12 was sent as a whole number and is still taken for an amount, which is a floating-point
  // field.
  EXPECT_EQ(a.monthly_usd, 12.0);
  // for is a C++ keyword and stdin is a macro of the C library, hence the underscores; the names
  // on the wire have none.
  EXPECT_EQ(a.for_, "job");
  EXPECT_EQ(a.stdin_, "in");
  // A null counts as not given: the field keeps its default and decoding does not fail.
  EXPECT_EQ(a.seconds, 0);
}

TEST(McpProtocol, ProgressNotificationsGoBeforeTheResponse) {
  std::vector<std::string> written;
  // The notifier hands each message to this callback, which stands in for the output. It holds
  // written by reference, so the vector has to outlive it. Tools find the notifier through the
  // context, under the address of mcpNotifierKey.
  auto notifier = std::make_shared<McpNotifier>([&](const json::Ordered& m) { written.push_back(json::write(m)); });
  Context ctx = withValue(Context(), &mcpNotifierKey, notifier);

  // No token: nothing is reported.
  mcpReportProgress(withMCPProgress(ctx, ""), 1, 45, "x");
  EXPECT_TRUE(written.empty());

  // The token is passed as JSON text. In the messages below it appears as a value, without its
  // spaces and with < and > escaped.
  Context call = withMCPProgress(ctx, R"({ "t" : "<1>" })");
  mcpReportProgress(call, 2.5, 45, "Job j1 is still running on train, under a minute so far.");
  mcpReportProgress(call, 4, 45, "again");
  // Two reports one after the other give two messages; nothing is merged or held back.
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(
      written[0],
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Job j1 is still running on train, under a minute so far.","progress":2.5,"progressToken":{"t":"\u003c1\u003e"},"total":45}})");
  EXPECT_EQ(
      written[1],
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"again","progress":4,"progressToken":{"t":"\u003c1\u003e"},"total":45}})");

  // A null token is a token too.
  written.clear();
  // The text "null" is a token the client sent, while the empty text above means none was sent.
  // The two numbers fix the formatting at both ends: 0.000001 stays in decimal form and 1e21 goes
  // out as 1e+21.
  mcpReportProgress(withMCPProgress(ctx, "null"), 0.000001, 1e21, "");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(
      written[0],
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"","progress":0.000001,"progressToken":null,"total":1e+21}})");
}

TEST(McpProtocol, CallWithTokenToToolWithoutProgressWritesOnlyTheResponse) {
  Served s = serve(R"({"id":"c1","method":"tools/call","params":{"name":"nope","_meta":{"progressToken":"p1"}}})"
                   "\n");
  // The one line is the response: a token allows progress messages but does not cause one by
  // itself.
  ASSERT_EQ(s.lines.size(), 1u) << s.raw;
  EXPECT_EQ(
      s.lines[0],
      R"({"jsonrpc":"2.0","id":"c1","result":{"content":[{"text":"no such tool: nope","type":"text"}],"isError":true}})");
}

TEST(McpProtocol, ToolsListIsTheSameBeforeAndAfterInitialize) {
  // Both lists are requested with id 1, so the two answers can be compared as whole lines. The
  // cursor in the first request has no effect.
  Served s = serve(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"
                   "\n"
                   R"({"id":1,"method":"initialize"})"
                   "\n"
                   R"({"id":1,"method":"tools/list"})"
                   "\n");
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0], s.lines[2]);
  json::Value r;
  ASSERT_FALSE(json::parse(s.lines[0], r));
  EXPECT_EQ(r["result"].size(), 1u);  // "tools" only: no paging cursor
  // The catalogue test in mcp_tools_test.cpp expects the same number; adding a tool changes both.
  EXPECT_EQ(r["result"]["tools"].size(), 36u);
}

TEST(McpProtocol, CancellationEndsTheLoopWhileItWaitsForInput) {
  int fds[2];
  // A pipe and not a file: its write end stays open, so the server waits for more input and does
  // not run into the end.
  ASSERT_EQ(pipe(fds), 0);
  InputFile out("");
  auto [ctx, cancel] = withCancel(Context());
  Error result;
  // The context is copied by an init-capture because a structured binding cannot be captured by
  // name before C++20. The rest is held by reference, so the thread has to be joined before these
  // variables go.
  std::thread server([&, c = ctx] { result = serveMCP(c, fds[0], out.fd()); });
  const char ping[] = "{\"id\":1,\"method\":\"ping\"}\n";
  // sizeof counts the closing zero byte of the literal, which must not be sent.
  ASSERT_EQ(::write(fds[1], ping, sizeof ping - 1), static_cast<ssize_t>(sizeof ping - 1));
  // Once the ping is answered the server is waiting for the next line.
  for (int i = 0; i < 2000; ++i) {
    // Any output at all means the ping was answered. 2000 rounds of 5 ms give the server about ten
    // seconds. Seeking moves the offset the server shares, but to the end, where its next write
    // goes anyway.
    if (lseek(out.fd(), 0, SEEK_END) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  server.join();  // the write end stays open: only the cancellation ends it
  // result is written by the server thread, so it may be read only after the join.
  EXPECT_TRUE(isError(result, errCanceled())) << result.text();
  ::close(fds[0]);
  ::close(fds[1]);
}

// An assistant that stops reading: the reply cannot be written, and ending
// the context (as SIGTERM does) still ends the server.
TEST(McpProtocol, CancellationEndsTheLoopWhileTheReplyWaitsForRoom) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // Fill the output pipe, then make its writes block again.
  const int flags = fcntl(out[1], F_GETFL);
  // Non-blocking while filling: the loop below then stops with an error once there is no room,
  // where a blocking write would hang the test.
  ASSERT_EQ(fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
  char fill[4096] = {};
  while (::write(out[1], fill, sizeof fill) > 0) {
  }
  // The server has to meet a pipe that blocks, since a write that failed at once would end it for
  // a different reason.
  ASSERT_EQ(fcntl(out[1], F_SETFL, flags), 0);
  const char ping[] = "{\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(in[1], ping, sizeof ping - 1), static_cast<ssize_t>(sizeof ping - 1));
  auto [ctx, cancel] = withCancel(Context());
  // A promise gives a wait with a time limit; joining the thread has none and would hang if the
  // server did not end.
  std::promise<Error> result;
  std::future<Error> done = result.get_future();
  std::thread server([&, c = ctx] { result.set_value(serveMCP(c, in[0], out[1])); });
  // Once the line is taken the server is on its way to the full pipe.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // FIONREAD reports the bytes still unread in the input pipe. Zero means the server has taken the
  // request; the deadline ends the loop if it never does.
  for (int unread = 1; unread > 0 && std::chrono::steady_clock::now() < limit;) {
    ASSERT_EQ(ioctl(in[0], FIONREAD, &unread), 0);
    std::this_thread::yield();
  }
  cancel();
  const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // EXPECT and not ASSERT: returning here would destroy a thread that can still be joined, which
  // terminates the whole program.
  EXPECT_TRUE(ended) << "the server stayed in its write";
  if (!ended) {
    // Fail the write (no reader left) so that the thread can be joined.
    std::signal(SIGPIPE, SIG_IGN);
    ::close(out[0]);
    // Marks the descriptor as closed, so that the loop at the end skips it and does not close it
    // twice.
    out[0] = -1;
  }
  server.join();
  if (ended) {
    // If the server had to be forced out, its error comes from the broken pipe and says nothing
    // about cancellation, so it is checked only after a normal end.
    EXPECT_TRUE(isError(done.get(), errCanceled()));
  }
  for (int fd : {in[0], in[1], out[0], out[1]})
    if (fd >= 0) ::close(fd);
}

TEST(McpProtocol, ServerTakesNoArgumentsButServesWithOrg) {
  pelora::cli::test::TempHome home;
  // The refusal goes to standard error and standard output stays empty, because that stream
  // carries the protocol.
  auto r = pelora::cli::test::runPelora({"mcp", "extra"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: pelora mcp takes no arguments (got \"extra\")\n");
  EXPECT_TRUE(r.out.empty());

  // Input that ends after one request makes the program finish by itself, with exit code 0. HOME
  // points at the temporary directory, away from the real settings.
  r = pelora::cli::test::runPelora({"--org", "Acme", "mcp"}, {{"HOME", home.path()}},
                                   "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // The greeting is on standard error for the same reason: a client would try to read it as JSON
  // on the other stream.
  EXPECT_EQ(r.err, "pelora mcp: serving on stdio\n");
}

TEST(McpProtocol, TerminateSignalEndsTheServer) {
  pelora::cli::test::TempHome home;
  ProcessOptions o;
  // The built program runs as a process of its own, because the signal must reach the server and
  // not the test.
  o.argv = {pelora::cli::test::builtProgram("clients/cli/pelora"), "mcp"};
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = {{"HOME", home.path()}};
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  const char ping[] = "{\"id\":1,\"method\":\"ping\"}\n";
  ASSERT_EQ(::write(p.stdinFd(), ping, sizeof ping - 1), static_cast<ssize_t>(sizeof ping - 1));
  // Read the answer, so the server is known to be waiting for input.
  std::string got;
  char buf[256];
  // A pipe may deliver the answer in pieces, so reading goes on up to the line feed. A result of 0
  // or less means the server ended early and stops the test.
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(p.stdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  ::kill(p.pid(), SIGTERM);
  // Without a limit, a server that ignores the signal would hang the test; with it, the wait ends
  // after 30 seconds with an error that is recognized below.
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(30));
  int code = -1;
  Error e = p.wait(ctx, code);
  EXPECT_FALSE(isError(e, errDeadlineExceeded())) << "the server did not end on SIGTERM";
  // The expected code is 130, not the 143 (128 + 15) a shell reports for a process that SIGTERM
  // killed.
  EXPECT_EQ(code, 130);
}

}  // namespace
}  // namespace pelora::cli
