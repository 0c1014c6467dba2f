/*
 * Reads values out of JSON replies without failing on a missing or wrongly typed member: each
 * reader gives an empty text, 0, false or an empty container instead. ParseReplyBody makes the
 * document that the member readers then search. The two timestamp parsers stand apart from these
 * and turn text into seconds since 1970, with 0 for text they cannot read.
 */
#include "PeloraWindows/orchestrator/field_readers.h"

#include <cctype>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/detail/json_read.h"

namespace pelora::linux_client {

using Json = nlohmann::json;
using pelora::orchestrator::detail::ClampToInt32;
using pelora::orchestrator::detail::Find;
using pelora::orchestrator::detail::NumberToInt64;

// With exceptions switched off, malformed input gives a discarded value, which is not an object,
// instead of a throw.
Json ParseReplyBody(std::string_view body) { return Json::parse(body.begin(), body.end(), nullptr, false, false); }

std::string MemberText(const Json& v, std::string_view key) {
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_string()) ? m->get<std::string>() : std::string();
}

int64_t MemberInt64(const Json& v, std::string_view key) {
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_number()) ? NumberToInt64(*m) : 0;
}

int32_t MemberInt(const Json& v, std::string_view key) {
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_number()) ? ClampToInt32(m->get<double>()) : 0;
}

bool MemberBool(const Json& v, std::string_view key) {
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_boolean()) ? m->get<bool>() : false;
}

// The reference points either into `v` or at a static empty object, so `v` must outlive it.
const Json& MemberObject(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::object();
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_object()) ? *m : kEmpty;
}

const Json& MemberArray(const Json& v, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* m = Find(v, key);
  return (m != nullptr && m->is_array()) ? *m : kEmpty;
}

std::vector<std::string> MemberTextList(const Json& v, std::string_view key) {
  std::vector<std::string> out;
  for (const Json& el : MemberArray(v, key)) {
    if (el.is_string()) out.push_back(el.get<std::string>());
  }
  return out;
}

namespace {

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y becomes 1969,
  // era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t Seconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  // Out-of-range months carry over into years, as a UTC calendar conversion does.
  int64_t m0 = mo - 1;
  // Month 14 becomes February of the next year, and month 0 December of the year before.
  y += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  return DaysFromCivil(y, m0 + 1, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

int64_t ParseTimestampNarrow(std::string_view text) {
  std::string s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // Anything after the seconds, such as a fraction or a zone, is ignored, so the time is taken as
  // UTC.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  return Seconds(y, mo, d, h, mi, sec);
}

int64_t ParseIso8601(std::string_view text) {
  std::string s(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  int64_t t = DaysFromCivil(y, mo, d) * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60 + sec;
  size_t start = s.find('T');
  if (start == std::string::npos) start = 0;
  // The search starts at the 'T' so that the hyphens of the date are not taken for a zone sign.
  size_t zone = s.find_first_of("Z+-", start);
  if (zone == std::string::npos || s[zone] == 'Z') return t;
  int oh = 0, om = 0;
  if (std::sscanf(s.c_str() + zone + 1, "%d:%d", &oh, &om) != 2) return t;
  const int64_t offset = (int64_t{oh} * 60 + om) * 60;
  // A zone ahead of UTC is subtracted: 02:00:00+02:00 is midnight UTC.
  return s[zone] == '+' ? t - offset : t + offset;
}

}  // namespace pelora::linux_client
