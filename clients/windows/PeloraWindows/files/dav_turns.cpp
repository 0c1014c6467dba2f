// The turns of the requests on the share and the clients they lend. One
// lock for the whole provider would make every rename, delete and listing
// wait for the slowest request of them all, which may take up to the answer
// limit; a turn waits only for the requests before it on the same names.
#include <algorithm>
#include <mutex>

#include "PeloraWindows/files/provider.h"

namespace pelora::winclient::files {

using pelora::client::files::DavClient;
using pelora::client::files::DavClock;

namespace {

// Clients kept for the next turns once the ones running at the same time
// are back; the rest are closed, with their connections.
constexpr size_t kIdleClients = 4;

std::mutex g_clock_mu;
std::optional<DavClock> g_clock;

// Two requests must keep their order when they touch one name, or one
// touches a name inside the other's (a folder and what it holds).
bool Related(const std::string& a, const std::string& b) {
  return IsSameOrUnder(std::string_view(a), std::string_view(b), '/') ||
         IsSameOrUnder(std::string_view(b), std::string_view(a), '/');
}

bool Related(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (Related(x, y)) return true;
  return false;
}

}  // namespace

void FilesProvider::SetDavClockForTests(std::optional<DavClock> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

DavClock FilesProvider::DavClockInForce() {
  std::lock_guard lk(g_clock_mu);
  return g_clock.value_or(DavClock{});
}

FilesProvider::DavTurn::DavTurn(FilesProvider& provider, std::initializer_list<std::string> paths, TTurnKind kind)
    : p_(provider), paths_(paths) {
  const bool change = kind == TTurnKind::Change;
  std::unique_lock lk(p_.TurnsMutex);
  ticket_ = p_.NextTurn++;
  p_.Turns.emplace(ticket_, TTurn{paths_, change, false});
  // No related request runs now (two looks may), and no related change
  // that came earlier still waits: changes to one name, or to a folder and
  // what it holds, reach the share in the order they came.
  p_.TurnsChanged.wait(lk, [&] {
    for (const auto& [ticket, turn] : p_.Turns) {
      if (ticket == ticket_) continue;
      const bool blocks = turn.running ? (turn.change || change) : (ticket < ticket_ && turn.change);
      if (blocks && Related(turn.paths, paths_)) return false;
    }
    return true;
  });
  p_.Turns[ticket_].running = true;
  if (!p_.IdleClients.empty()) {
    client_ = std::move(p_.IdleClients.back());
    p_.IdleClients.pop_back();
  } else {
    lk.unlock();
    // Made as the first one was at Start, from the same identity: it loads.
    client_ = std::make_unique<DavClient>(p_.Config.dav, p_.DavTime);
    lk.lock();
  }
  p_.LentClients.insert(client_.get());
  // Stop aborts the clients it finds lent; one lent after that is aborted
  // here, so that no request of a stopping provider waits for an answer.
  if (p_.Stopping) client_->abort();
}

FilesProvider::DavTurn::~DavTurn() {
  std::unique_ptr<DavClient> closing;
  {
    std::lock_guard lk(p_.TurnsMutex);
    p_.Turns.erase(ticket_);
    p_.LentClients.erase(client_.get());
    if (p_.IdleClients.size() < kIdleClients && !p_.Stopping)
      p_.IdleClients.push_back(std::move(client_));
    else
      closing = std::move(client_);
  }
  p_.TurnsChanged.notify_all();
}

void FilesProvider::AbortTurnClients() {
  std::lock_guard lk(TurnsMutex);
  for (DavClient* c : LentClients) c->abort();
  for (auto& c : IdleClients) c->abort();
}

void FilesProvider::PassDavWatchdogsForTests() {
  {
    std::lock_guard lk(TurnsMutex);
    for (DavClient* c : LentClients) c->watchdogPass();
  }
  {
    std::lock_guard lk(ClientsMutex);
    for (DavClient* c : EngineClients) c->watchdogPass();
  }
  if (HydrationDav) HydrationDav->watchdogPass();
}

}  // namespace pelora::winclient::files
