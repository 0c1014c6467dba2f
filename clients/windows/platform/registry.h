// The registry, kept as a small file-backed tree of keys per hive (the
// current user's, and the machine's that the shell writes into)
// ("Software\\Classes\\net.pelora") with named values (the empty name is the
// key's default value). Key and value names compare without regard to ASCII
// case. Each change rewrites the file atomically under a file lock, so two
// running instances see each other's writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::platform::registry {

// Calls without a hive act on the current user's.
enum class Hive { CurrentUser, LocalMachine };

// Creates the key and its parents; true on success.
bool CreateKey(std::wstring_view key);
bool KeyExists(std::wstring_view key);
bool SetString(std::wstring_view key, std::wstring_view name, std::wstring_view value);
bool SetDword(std::wstring_view key, std::wstring_view name, uint32_t value);
// A string the reader may expand (REG_EXPAND_SZ); GetString reads it unexpanded.
bool SetExpandString(std::wstring_view key, std::wstring_view name, std::wstring_view value);
enum class ValueType { String, ExpandString, Dword };
std::optional<ValueType> GetValueType(std::wstring_view key, std::wstring_view name);
std::optional<std::wstring> GetString(std::wstring_view key, std::wstring_view name);
std::optional<uint32_t> GetDword(std::wstring_view key, std::wstring_view name);
// True when the value existed and was removed.
bool DeleteValue(std::wstring_view key, std::wstring_view name);
// Removes the key with everything below it; true when it existed.
bool DeleteTree(std::wstring_view key);
// The names of the key's direct sub-keys, in the case they were created with.
std::vector<std::wstring> SubKeys(std::wstring_view key);

bool SetString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value);
std::optional<std::wstring> GetString(Hive hive, std::wstring_view key, std::wstring_view name);
bool DeleteTree(Hive hive, std::wstring_view key);

// The backing file: PerUserDataFolder()/"registry.json" (the machine hive:
// "registry-machine.json" beside it, a stand-in kept per user).
std::filesystem::path StoreFile(Hive hive = Hive::CurrentUser);

}  // namespace pelora::platform::registry
