#pragma once
// Field readers for the UTF-8 reply records (credit, apps, wsbill, orgs and
// the machine-limit refusal). None of them throws: a member that is missing
// or of the wrong kind reads as the empty or zero value.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelora::linux_client {

// Parses a whole body without exceptions or comments; the discarded value
// when it is not JSON.
nlohmann::json ParseReplyBody(std::string_view body);

std::string MemberText(const nlohmann::json& v, std::string_view key);
int64_t MemberInt64(const nlohmann::json& v, std::string_view key);  // clamped
int32_t MemberInt(const nlohmann::json& v, std::string_view key);    // clamped
bool MemberBool(const nlohmann::json& v, std::string_view key);
// The member when it is an object/array, else a shared empty one.
const nlohmann::json& MemberObject(const nlohmann::json& v, std::string_view key);
const nlohmann::json& MemberArray(const nlohmann::json& v, std::string_view key);
std::vector<std::string> MemberTextList(const nlohmann::json& v, std::string_view key);

// Time texts to Unix seconds (UTC); 0 when unreadable.
// ParseTimestampNarrow reads "YYYY-MM-DDTHH:MM:SS" and ignores any suffix;
// ParseIso8601 also applies a "+HH:MM"/"-HH:MM" offset.
int64_t ParseTimestampNarrow(std::string_view text);
int64_t ParseIso8601(std::string_view text);

}  // namespace pelora::linux_client
