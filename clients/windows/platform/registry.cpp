/*
 * Keeps each registry hive as one JSON file and rereads it on every call, so nothing is cached
 * between calls. A key path is split at backslashes and walked down nested "keys" objects, and
 * values sit in the "values" object of the key they belong to. Public calls run a lambda through
 * with_tree, which takes the process mutex and then the file lock, loads the tree, and writes it
 * back if the lambda reports a change. The hive comes from a thread-local that the overloads
 * taking a Hive set for the length of the call.
 */
#include "platform/registry.h"

#include <functional>
#include <mutex>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace pelora::platform::registry {

namespace {

// File layout: {"keys": {"<Name>": {"values": {"<name>": {"type": "sz"|"dword", "data": ...}},
//                                   "keys": {...}}}}
using json = nlohmann::json;

std::mutex g_registry_mu;  // one writer per process; the file lock covers other processes

// Lowers ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside A to Z and stay
// as they are, so "É" and "é" remain different names.
std::string fold(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Empty parts are dropped, so "A\\B", "\A\B" and "A\B\" all give {"A", "B"}. An empty key gives no
// parts, which walk takes as the root.
std::vector<std::string> split_key(std::wstring_view key) {
  std::vector<std::string> parts;
  std::string k = to_utf8(key);
  size_t i = 0;
  while (i <= k.size()) {
    size_t j = k.find('\\', i);
    if (j == std::string::npos) j = k.size();
    if (j > i) parts.push_back(k.substr(i, j - i));
    // At the last part j equals k.size(), so this steps past the end and stops the loop.
    i = j + 1;
  }
  return parts;
}

// Finds a member whose name folds to the same text.
json* find_ci(json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  auto want = fold(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (fold(it.key()) == want) return &it.value();
  return nullptr;
}

bool erase_ci(json& obj, const std::string& name) {
  if (!obj.is_object()) return false;
  auto want = fold(name);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (fold(it.key()) == want) {
      obj.erase(it);
      return true;
    }
  }
  return false;
}

// A missing file, text that does not parse and a top level that is not an object all read as an
// empty tree. Parsing runs with exceptions off, so bad text comes back as a discarded value.
json load(const std::filesystem::path& file) {
  auto text = ReadFileBytes(file);
  if (!text) return json::object();
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return json::object();
  return j;
}

// Follows parts from root and returns the node reached, or root itself when parts is empty.
// Without create it returns null at the first missing level; with create it adds the missing
// levels and does not return null. The pointer refers into root and lives no longer than that
// tree.
json* walk(json& root, const std::vector<std::string>& parts, bool create) {
  json* node = &root;
  for (const auto& p : parts) {
    if (!(*node).contains("keys") || !(*node)["keys"].is_object()) {
      if (!create) return nullptr;
      (*node)["keys"] = json::object();
    }
    json& keys = (*node)["keys"];
    json* child = find_ci(keys, p);
    if (!child) {
      if (!create) return nullptr;
      // A new key takes the caller's spelling. An existing one was matched by find_ci above and
      // keeps the spelling it was created with.
      keys[p] = json::object();
      child = &keys[p];
    }
    node = child;
  }
  return node;
}

// Holds an exclusive lock between processes for the life of the object. The lock is on a sibling
// file, "registry.json.lock" for "registry.json", because a lock on the data file would stay with
// the old inode if a write swapped in a new file.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file) {
    auto lock = file;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Waits until another holder lets go.
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  int fd_ = -1;
};

// Runs fn on the loaded tree; writes the tree back when fn says it changed.
thread_local Hive t_hive = Hive::CurrentUser;

// Runs fn with the calls of this thread aimed at one hive.
template <class F>
auto in_hive(Hive hive, F&& fn) {
  // The previous hive is put back after fn, so later calls on this thread that name no hive act on
  // the same hive as before.
  Hive old = t_hive;
  t_hive = hive;
  auto r = fn();
  t_hive = old;
  return r;
}

// Both locks stay held from before the load until after the write, so no change made by another
// holder is lost in between. The mutex is not recursive: fn must not call this namespace's public
// functions that use the tree. Pointers that fn gets into root must not leave it, since root dies
// here.
template <class F>
auto with_tree(bool write, F&& fn) {
  std::lock_guard lk(g_registry_mu);
  auto file = StoreFile(t_hive);
  FileLock lock(file);
  json root = load(file);
  bool changed = false;
  auto result = fn(root, changed);
  if (write && changed) {
    // Invalid UTF-8 in a string is written as a replacement character; the default error handler
    // would throw instead.
    if (!TryWriteFileAtomic(file, root.dump(1, '\t', false, json::error_handler_t::replace), 0600)) {
      using R = decltype(result);
      // A failed write yields the empty result, which is false for the bool callers, even when fn
      // itself returned true.
      return R{};
    }
  }
  return result;
}

// Returns null when the key, its "values" or the name is missing. The result points into root, so
// it is for use inside a with_tree lambda.
json* value_node(json& root, std::wstring_view key, std::wstring_view name) {
  json* k = walk(root, split_key(key), false);
  if (!k || !k->contains("values")) return nullptr;
  return find_ci((*k)["values"], to_utf8(name));
}

// Creates the key and its parents as needed, then replaces type and data together, so a dword can
// become a string. An existing value keeps the spelling of its name. The file is rewritten even
// when the new value equals the old one.
bool set_value(std::wstring_view key, std::wstring_view name, json value) {
  return with_tree(true, [&](json& root, bool& changed) {
    json* k = walk(root, split_key(key), true);
    if (!k->contains("values") || !(*k)["values"].is_object()) (*k)["values"] = json::object();
    json& values = (*k)["values"];
    std::string n = to_utf8(name);
    if (json* existing = find_ci(values, n)) {
      *existing = std::move(value);
    } else {
      values[n] = std::move(value);
    }
    changed = true;
    return true;
  });
}

}  // namespace

std::filesystem::path StoreFile(Hive hive) {
  return PerUserDataFolder() / (hive == Hive::LocalMachine ? "registry-machine.json" : "registry.json");
}

// The three-argument overload runs inside in_hive, where with_tree picks the file from t_hive.
bool SetString(Hive hive, std::wstring_view key, std::wstring_view name, std::wstring_view value) {
  return in_hive(hive, [&] { return SetString(key, name, value); });
}
std::optional<std::wstring> GetString(Hive hive, std::wstring_view key, std::wstring_view name) {
  return in_hive(hive, [&] { return GetString(key, name); });
}
bool DeleteTree(Hive hive, std::wstring_view key) {
  return in_hive(hive, [&] { return DeleteTree(key); });
}

bool CreateKey(std::wstring_view key) {
  return with_tree(true, [&](json& root, bool& changed) {
    auto parts = split_key(key);
    // Looks first without creating, so a key that already exists causes no write.
    if (!walk(root, parts, false)) {
      walk(root, parts, true);
      changed = true;
    }
    return true;
  });
}

// An empty key names the root and so exists.
bool KeyExists(std::wstring_view key) {
  return with_tree(false, [&](json& root, bool&) { return walk(root, split_key(key), false) != nullptr; });
}

bool SetString(std::wstring_view key, std::wstring_view name, std::wstring_view value) {
  return set_value(key, name, json{{"type", "sz"}, {"data", to_utf8(value)}});
}

bool SetExpandString(std::wstring_view key, std::wstring_view name, std::wstring_view value) {
  return set_value(key, name, json{{"type", "expand_sz"}, {"data", to_utf8(value)}});
}

// Gives nullopt for a missing value and for a type text other than the three known here.
std::optional<ValueType> GetValueType(std::wstring_view key, std::wstring_view name) {
  return with_tree(false, [&](json& root, bool&) -> std::optional<ValueType> {
    json* v = value_node(root, key, name);
    if (!v || !v->is_object()) return std::nullopt;
    std::string t = v->value("type", "");
    if (t == "sz") return ValueType::String;
    if (t == "expand_sz") return ValueType::ExpandString;
    if (t == "dword") return ValueType::Dword;
    return std::nullopt;
  });
}

bool SetDword(std::wstring_view key, std::wstring_view name, uint32_t value) {
  return set_value(key, name, json{{"type", "dword"}, {"data", value}});
}

std::optional<std::wstring> GetString(std::wstring_view key, std::wstring_view name) {
  return with_tree(false, [&](json& root, bool&) -> std::optional<std::wstring> {
    json* v = value_node(root, key, name);
    // The object check comes first because indexing another JSON type by name would throw. A
    // missing "data" is added as null by the non-const index, which does no harm because a read
    // discards its tree.
    if (!v || !v->is_object() || !(*v)["data"].is_string()) return std::nullopt;
    std::string type = v->value("type", "");
    if (type != "sz" && type != "expand_sz") return std::nullopt;
    return to_wide((*v)["data"].get<std::string>());
  });
}

// Does not convert between types: a string holding digits gives nullopt, as does a negative or
// fractional number in the file.
std::optional<uint32_t> GetDword(std::wstring_view key, std::wstring_view name) {
  return with_tree(false, [&](json& root, bool&) -> std::optional<uint32_t> {
    json* v = value_node(root, key, name);
    if (!v || !v->is_object() || v->value("type", "") != "dword" || !(*v)["data"].is_number_unsigned())
      return std::nullopt;
    return (*v)["data"].get<uint32_t>();
  });
}

bool DeleteValue(std::wstring_view key, std::wstring_view name) {
  return with_tree(true, [&](json& root, bool& changed) {
    json* k = walk(root, split_key(key), false);
    if (!k || !k->contains("values")) return false;
    // When nothing matched, changed stays false and the file is not rewritten. The key stays even
    // when its last value goes.
    changed = erase_ci((*k)["values"], to_utf8(name));
    return changed;
  });
}

// Erases the last part from its parent's "keys", which takes the whole subtree along. For
// "Software\Classes\X" the parent is found by walking {"Software", "Classes"} and the leaf is "X".
bool DeleteTree(std::wstring_view key) {
  return with_tree(true, [&](json& root, bool& changed) {
    auto parts = split_key(key);
    // The root has no parent to be erased from, so an empty key is refused.
    if (parts.empty()) return false;
    auto leaf = parts.back();
    parts.pop_back();
    json* parent = walk(root, parts, false);
    if (!parent || !parent->contains("keys")) return false;
    changed = erase_ci((*parent)["keys"], leaf);
    return changed;
  });
}

// Names come in the JSON object's sorted order, by bytes, so "Zeta" stands before "alpha". A
// missing key gives an empty list, the same as a key with no sub-keys.
std::vector<std::wstring> SubKeys(std::wstring_view key) {
  return with_tree(false, [&](json& root, bool&) {
    std::vector<std::wstring> out;
    json* k = walk(root, split_key(key), false);
    if (k && k->contains("keys") && (*k)["keys"].is_object())
      for (auto it = (*k)["keys"].begin(); it != (*k)["keys"].end(); ++it) out.push_back(to_wide(it.key()));
    return out;
  });
}

}  // namespace pelora::platform::registry
