// Text helpers over UTF-8 std::string: quoting as %q, trimming, padding and
// cutting by code points, and replacing invalid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::cli {

// The text in double quotes with backslash escapes (\" \\ \n \t \r \a \b \f
// \v, \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// unprintable characters); printable characters stay as they are. This is
// what "%q" means in every message of the program.
std::string quote(std::string_view s);

// At most the first maxBytes bytes of what a server (or a file) sent, quoted
// as %q so that escape sequences and invalid UTF-8 never reach the terminal
// as they are, followed by "…" when cut: for naming bad input in a message
// without echoing all of it.
std::string excerpt(std::string_view bytes, size_t maxBytes = 64);
// True when the text is valid UTF-8 without control or other unprintable
// characters (a line break included).
bool printableLine(std::string_view s);
// What a server (or a token's claim) sent, fit for one line of a terminal:
// the text itself when it is a printable line, else excerpt(s, maxBytes).
std::string printableText(std::string_view s, size_t maxBytes = 200);

// Leading and trailing white space (ASCII and Unicode spaces) removed.
std::string trimSpace(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// Number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);
// s followed by blanks up to `width` code points (unchanged when wider).
std::string padRight(std::string_view s, size_t width);
// At most maxBytes bytes of s, cut before a character that would not fit
// whole.
std::string cutUtf8(std::string_view s, size_t maxBytes);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);
bool validUtf8(std::string_view s);

// Decodes the code point at s[pos]: sets len to its byte length and returns
// the code point, or 0xFFFD with len 1 for an invalid byte.
char32_t decodeRune(std::string_view s, size_t pos, size_t& len);
void appendUtf8(std::string& out, char32_t c);

// What a program wrote (a job's log, an install's output) on its way to
// standard output or error: on a terminal, escape and other control
// characters but line break and tab, and the bidirectional controls, are
// removed and invalid UTF-8 shown as U+FFFD, so that no byte of it can drive
// the terminal (an OSC 52 would write the clipboard). Unchanged when not a
// terminal: the output stays as the program wrote it.
std::string terminalSafe(std::string_view text, bool toTerminal);
bool stdoutIsTerminal();
bool stderrIsTerminal();
// A text of the service's (a name, a refusal, a sentence built around
// them), wherever it goes: a pipe usually ends on a terminal too. ESC, the
// other C0 controls, DEL, the C1 controls and the bidirectional controls are
// removed, a tab becomes a blank and invalid UTF-8 U+FFFD. serviceText keeps
// line breaks (a text of several lines; the line and paragraph separators
// U+2028 and U+2029 become line feeds); serviceLine makes them blanks, for
// a text placed inside a line (a cell, a name in a message), which then
// never starts a line of its own.
std::string serviceText(std::string_view text);
std::string serviceLine(std::string_view text);
// serviceLine, for standard error and for standard output: every text the
// service gives that a message of ours names goes through one of them.
std::string errText(std::string_view text);
std::string outText(std::string_view text);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> splitString(std::string_view s, char sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace pelora::cli
