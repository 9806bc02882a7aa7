// find_groups: the edges of the three passes, the groups they form, and writing them.
#include "duplicates/grouping.h"

#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/strings.h"
#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/ranking.h"
#include "library/settings.h"

namespace tonwart::duplicates {

bool fingerprints_differ(const FileRecord& a, const FileRecord& b) {
  const std::pair<const FileRecord*, const FileRecord*> pair{&a, &b};
  const auto given = given_fingerprints();
  return fingerprints_differ(std::span(&pair, 1), *given)[0];
}

std::vector<bool> fingerprints_differ(std::span<const std::pair<const FileRecord*, const FileRecord*>> pairs,
                                      FingerprintSource& source) {
  constexpr std::size_t BATCH = 2048;  // pairs whose fingerprints are held at once
  std::vector<bool> out(pairs.size(), false);
  std::vector<const FileRecord*> files;
  for (std::size_t i = 0; i < pairs.size(); i += BATCH) {
    const std::size_t end = std::min(pairs.size(), i + BATCH);
    files.clear();
    for (std::size_t k = i; k < end; ++k)
      if (pairs[k].first->fp_bytes() > 0 && pairs[k].second->fp_bytes() > 0) {
        files.push_back(pairs[k].first);
        files.push_back(pairs[k].second);
      }
    if (files.empty()) continue;
    const auto whole = source.whole(files);
    for (std::size_t k = i; k < end; ++k) {
      const auto a = whole.find(pairs[k].first->id), b = whole.find(pairs[k].second->id);
      if (a == whole.end() || b == whole.end() || a->second.empty() || b->second.empty()) continue;
      out[k] = fingerprint::similarity(a->second, b->second) < NAME_VETO;
    }
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
double cpu_now() {
  timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Measures one pass into a PassTime.
class Timer {
 public:
  explicit Timer(PassTime& into) : into_(into), wall_(Clock::now()), cpu_(cpu_now()) {}
  ~Timer() {
    into_.wall_s = std::chrono::duration<double>(Clock::now() - wall_).count();
    into_.cpu_s = cpu_now() - cpu_;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  PassTime& into_;
  Clock::time_point wall_;
  double cpu_;
};

struct EdgeHash {
  std::size_t operator()(const Edge& e) const {
    return std::hash<std::int64_t>{}(e.first * 0x9E3779B97F4A7C15ull) ^ std::hash<std::int64_t>{}(e.second);
  }
};

// The duplicate edges in order of first entry, each with the most certain kind seen for its pair,
// and the forest of the files they join.
struct EdgeTable {
  struct Entry {
    Edge pair;
    int rank;
  };
  std::vector<Entry> entries;
  UnionFind joined;
  Apart apart;  // files the user set apart: an edge that would join them is left out

  void add(std::int64_t a, std::int64_t b, int rank) {
    if (apart.keeps_apart(joined, a, b)) return;
    const std::int64_t ra = joined.find(a), rb = joined.find(b);
    joined.union_(a, b);
    apart.joined(ra, rb);
    const Edge key = a < b ? Edge{a, b} : Edge{b, a};
    auto [it, fresh] = at_.try_emplace(key, entries.size());
    if (fresh)
      entries.push_back({key, rank});
    else if (entries[it->second].rank > rank)
      entries[it->second].rank = rank;  // the most certain kind wins; the place stays
  }

 private:
  std::unordered_map<Edge, std::size_t, EdgeHash> at_;
};

// The fingerprint and name passes are independent: the name pass runs beside the fingerprint pass
// on a second thread.
std::pair<std::vector<Edge>, std::vector<NameEdge>> side_by_side(std::span<const FileRecord> records,
                                                                 FingerprintSource& source,
                                                                 RepeatFilter& filter,
                                                                 const FingerprintStats& filter_stats,
                                                                 GroupStats& st) {
  Timer t(st.side_by_side);
  std::vector<NameEdge> names;
  std::exception_ptr name_failure;
  std::thread name_pass([&] {
    try {
      Timer own(st.name_edges);
      names = _name_edges(records, &st.name);
    } catch (...) {
      name_failure = std::current_exception();
    }
  });
  std::vector<Edge> fingerprints;
  try {
    Timer own(st.fingerprint_edges);
    fingerprints = _fingerprint_edges(records, source, &st.fingerprint, &filter, filter_stats);
  } catch (...) {
    name_pass.join();
    throw;
  }
  name_pass.join();
  if (name_failure) std::rethrow_exception(name_failure);
  return {std::move(fingerprints), std::move(names)};
}

using ById = std::unordered_map<std::int64_t, const FileRecord*>;

// Feeds the repeat filter on a second thread while the records are read on the caller's: the
// reader hands the slices over some 4,000 rows at a time, and a few such batches wait at most.
// The filter's bits do not depend on the order of the values.
class FilterFeed {
 public:
  FilterFeed(RepeatFilter& filter, FingerprintStats& stats)
      : worker_([this, &filter, &stats] {
          for (;;) {
            fingerprint::Raw values;
            {
              std::unique_lock lock(mutex_);
              ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
              if (queue_.empty()) return;
              values = std::move(queue_.front());
              queue_.pop_front();
            }
            room_.notify_one();
            filter.add(values, stats);
          }
        }) {}
  ~FilterFeed() { finish(); }
  FilterFeed(const FilterFeed&) = delete;
  FilterFeed& operator=(const FilterFeed&) = delete;

  void add(std::span<const std::uint8_t> bytes) {
    const fingerprint::Raw values = fingerprint::from_blob(bytes);
    filling_.insert(filling_.end(), values.begin(), values.end());
    if (filling_.size() >= BATCH) hand_over();
  }
  // Waits until every value is in the filter.
  void finish() {
    if (!worker_.joinable()) return;
    hand_over();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }

 private:
  static constexpr std::size_t BATCH = std::size_t{1} << 20;  // values: 4 MB
  static constexpr std::size_t WAITING = 4;

  void hand_over() {
    if (filling_.empty()) return;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return queue_.size() < WAITING; });
      queue_.push_back(std::move(filling_));
    }
    filling_ = {};
    filling_.reserve(BATCH + (INDEX_SLICE.end - INDEX_SLICE.begin));
    ready_.notify_one();
  }

  fingerprint::Raw filling_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<fingerprint::Raw> queue_;
  bool closed_ = false;
  std::thread worker_;  // last: it starts once the rest is made
};

// The edges of all passes, recorded in the fixed order hash, fingerprint, name; name edges between
// versions go to `variants`, and a name edge between clearly different recordings is dropped.
EdgeTable collect_edges(std::span<const FileRecord> records, const ById& by_id, FingerprintSource& source,
                        RepeatFilter& filter, const FingerprintStats& filter_stats,
                        std::vector<Edge>& variants, Apart apart, GroupStats& st) {
  EdgeTable table;
  table.apart = std::move(apart);
  {
    Timer t(st.hash_edges);
    for (const auto& [a, b] : _hash_edges(records)) table.add(a, b, 0);
  }
  auto [fingerprints, names] = side_by_side(records, source, filter, filter_stats, st);
  for (const auto& [a, b] : fingerprints) table.add(a, b, 1);
  std::vector<std::pair<const FileRecord*, const FileRecord*>> same_recording;
  for (const NameEdge& e : names)
    if (!e.variant) same_recording.emplace_back(by_id.at(e.a), by_id.at(e.b));
  const std::vector<bool> vetoed = fingerprints_differ(same_recording, source);
  std::size_t k = 0;
  for (const NameEdge& e : names) {
    if (e.variant)
      variants.emplace_back(e.a, e.b);
    else if (!vetoed[k++])
      table.add(e.a, e.b, 2);
  }
  return table;
}

struct Group {
  std::vector<std::int64_t> members;  // ascending, each once
  int rank = 0;
};

void sort_members(std::vector<std::int64_t>& m) {
  std::sort(m.begin(), m.end());
  m.erase(std::unique(m.begin(), m.end()), m.end());
}

// The duplicate groups in the order of the first pair that reached them. A group's kind is the
// least certain kind among the edges that join it when the most certain are taken first (a
// spanning forest, built kind by kind); an edge between members already joined says nothing more.
std::vector<Group> duplicate_groups(EdgeTable& table) {
  std::vector<Group> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (const auto& e : table.entries) {
    auto [it, fresh] = group_of.try_emplace(table.joined.find(e.pair.first), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].members.push_back(e.pair.first);
    groups[it->second].members.push_back(e.pair.second);
  }
  UnionFind spanning;
  for (int rank = 0; rank < static_cast<int>(KIND_RANK.size()); ++rank)
    for (const auto& e : table.entries) {
      if (e.rank != rank || spanning.find(e.pair.first) == spanning.find(e.pair.second)) continue;
      spanning.union_(e.pair.first, e.pair.second);
      Group& g = groups[group_of.at(table.joined.find(e.pair.first))];
      g.rank = std::max(g.rank, rank);
    }
  for (Group& g : groups) sort_members(g.members);
  return groups;
}

// Version groups: variant edges between different duplicate groups (or loose files), joined
// transitively in a forest of their own.
std::vector<std::vector<std::int64_t>> version_groups(const std::vector<Edge>& variants, UnionFind& joined) {
  UnionFind versions;
  for (const auto& [a, b] : variants)
    if (joined.find(a) != joined.find(b)) versions.union_(a, b);
  std::vector<std::vector<std::int64_t>> groups;
  std::unordered_map<std::int64_t, std::size_t> group_of;
  for (const auto& [a, b] : variants) {
    if (joined.find(a) == joined.find(b)) continue;
    auto [it, fresh] = group_of.try_emplace(versions.find(a), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(a);
    groups[it->second].push_back(b);
  }
  for (auto& members : groups) sort_members(members);
  return groups;
}

// The members of the groups whose rows are gone by now.
std::unordered_set<std::int64_t> vanished(db::Connection& conn, const std::vector<Group>& duplicates,
                                          const std::vector<std::vector<std::int64_t>>& versions) {
  nlohmann::json ids = nlohmann::json::array();
  for (const Group& g : duplicates)
    for (std::int64_t id : g.members) ids.push_back(id);
  for (const auto& members : versions)
    for (std::int64_t id : members) ids.push_back(id);
  std::unordered_set<std::int64_t> gone;
  if (ids.empty()) return gone;
  for (const db::Row& r : conn.query(
           "SELECT j.value FROM json_each(?) j WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.id = j.value)",
           {ids.dump()}))
    gone.insert(r[0].as_int());
  return gone;
}

// Writes the groups one by one (staged): a group's row, its members and its row of the orders.
class GroupWriter {
 public:
  explicit GroupWriter(db::Connection& conn) : conn_(conn) {}

  std::int64_t group(std::string_view kind) {
    ++written_;
    conn_.execute("INSERT INTO dup_groups (kind) VALUES (?)", {kind});
    return conn_.last_insert_rowid();
  }
  // `place`: the member's Placement as the keep rule saw it (duplicate groups only).
  void member(std::int64_t group, std::int64_t file, std::string_view role,
              std::optional<int> place = std::nullopt) {
    conn_.execute("INSERT INTO dup_members (group_id, file_id, role) VALUES (?, ?, ?)", {group, file, role});
    if (place)
      conn_.execute("INSERT INTO dup_places (group_id, file_id, place) VALUES (?, ?, ?)",
                    {group, file, std::int64_t{*place}});
  }
  // The duplicates view's orders of the group, from the records at hand: what db::renew_dup_order
  // derives from the rows (the first member shown is the file to keep, or for versions the first
  // path; the size is that of the members not kept).
  void order(std::int64_t group, int kind, const FileRecord& first, std::size_t members, double size) {
    conn_.execute(
        "INSERT INTO dup_order (group_id, similar, kind, title, path, members, size) VALUES (?, ?, ?, ?, ?, "
        "?, ?)",
        {group, kind == static_cast<int>(KIND_RANK.size()) ? 1 : 0, kind,
         strings::fold_for_search(first.artist.value_or("") + ' ' + first.title.value_or("")), first.path,
         static_cast<std::int64_t>(members), size});
  }
  std::int64_t written() const { return written_; }

 private:
  db::Connection& conn_;
  std::int64_t written_ = 0;
};

// What decides the file to keep of each group: the user's stored choices, the reference folders and
// the places of the members.
class KeepRule {
 public:
  KeepRule(db::Connection& conn, std::span<const FileRecord> records, const std::vector<Group>& groups,
           const ById& by_id)
      : choices_(read_keep_choices(conn)),
        reference_(settings::reference_folders(conn)),
        root_(settings::root(conn).value_or("")),
        places_(root_) {
    // Only the folders that hold members are indexed.
    std::unordered_set<std::string_view> folders;
    for (const Group& g : groups)
      for (std::int64_t id : g.members) folders.insert(folder_of(by_id.at(id)->path));
    for (const FileRecord& r : records)
      if (folders.contains(folder_of(r.path))) places_.add(r);
  }

  // The file to keep among `rows` (the user's own choice wins while the group has the members it
  // had then), and each member's standing.
  std::int64_t keep(std::span<const FileRecord* const> rows, std::vector<Standing>& standing) const {
    standing.clear();
    for (const FileRecord* r : rows)
      standing.push_back(
          {below_any(r->path, reference_), places_.place_of(*r, rows), !inside_library(r->path, root_)});
    return chosen_keep(choices_, rows).value_or(best_of(rows, standing));
  }

 private:
  KeepChoices choices_;
  std::vector<std::string> reference_;
  std::string root_;
  PlaceIndex places_;
};

// Writes one duplicate group: the file to keep, the other members of reference folders as
// protected, the rest as duplicates.
void write_duplicate_group(GroupWriter& out, const KeepRule& rule, int rank,
                           std::span<const FileRecord* const> rows) {
  std::vector<Standing> standing;
  const std::int64_t keep = rule.keep(rows, standing);
  const std::int64_t gid = out.group(KIND_RANK[static_cast<std::size_t>(rank)]);
  double size = 0;
  const FileRecord* kept = rows.front();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FileRecord* m = rows[i];
    const std::string_view role = m->id == keep ? "keep" : standing[i].reference ? PROTECTED : "dup";
    out.member(gid, m->id, role, static_cast<int>(standing[i].place));
    // A duplicate outside the library folder never moves: its size counts for nothing.
    if (role == "dup" && !standing[i].outside) size += static_cast<double>(m->size.value_or(0));
    if (m->id == keep) kept = m;
  }
  out.order(gid, rank, *kept, rows.size(), size);
}

// Replaces the stored groups (staged, not committed); returns the number written.
std::int64_t write_groups(db::Connection& conn, std::span<const FileRecord> records,
                          const std::vector<Group>& duplicates,
                          const std::vector<std::vector<std::int64_t>>& versions, const ById& by_id) {
  conn.execute("DELETE FROM dup_order");
  conn.execute("DELETE FROM dup_texts");
  conn.execute("DELETE FROM dup_places");
  conn.execute("DELETE FROM dup_members");
  conn.execute("DELETE FROM dup_groups");
  // The rows were read before the write lock, which the deletes above now hold: a file moved away
  // meanwhile (by another request) has lost its row and leaves the groups it was read into.
  const std::unordered_set<std::int64_t> gone = vanished(conn, duplicates, versions);
  GroupWriter out(conn);
  const KeepRule rule(conn, records, duplicates, by_id);
  std::vector<const FileRecord*> member_rows;
  for (const Group& g : duplicates) {
    member_rows.clear();
    for (std::int64_t id : g.members)
      if (!gone.contains(id)) member_rows.push_back(by_id.at(id));
    if (member_rows.size() >= 2) write_duplicate_group(out, rule, g.rank, member_rows);
  }
  for (auto members : versions) {
    std::erase_if(members, [&](std::int64_t id) { return gone.contains(id); });
    if (members.size() < 2) continue;
    const std::int64_t gid = out.group(SIMILAR);
    const FileRecord* first = by_id.at(members.front());
    double size = 0;
    for (std::int64_t id : members) {
      out.member(gid, id, SIMILAR);
      const FileRecord* m = by_id.at(id);
      if (m->path < first->path) first = m;
      size += static_cast<double>(m->size.value_or(0));
    }
    out.order(gid, static_cast<int>(KIND_RANK.size()), *first, members.size(), size);
  }
  renew_dup_texts(conn);
  return out.written();
}

// One grouping: the rows as read, the groups written (staged).
std::int64_t group_once(db::Connection& conn, GroupStats* stats) {
  GroupStats st;
  std::vector<FileRecord> records;
  // The repeat filter of the fingerprint pass is fed while the records are read: the rows are read
  // once for both. The filter and the list of records are sized for every row, a bound on what
  // they hold.
  const auto rows = static_cast<std::size_t>(conn.scalar("SELECT count(*) FROM files").as_int());
  RepeatFilter filter(rows);
  FingerprintStats filter_stats;
  {
    Timer t(st.read);
    FilterFeed feed(filter, filter_stats);
    records = read_records(
        conn,
        [&](const FileRecord& r, std::span<const std::uint8_t> bytes) {
          if (r.fp_stored % 4 == 0) feed.add(bytes);
        },
        rows);
    feed.finish();
  }
  filter.finish();
  ById by_id;
  for (const FileRecord& r : records) by_id.emplace(r.id, &r);
  std::vector<Edge> variants;
  const auto fingerprints = stored_fingerprints(conn);
  EdgeTable table =
      collect_edges(records, by_id, *fingerprints, filter, filter_stats, variants, Apart(conn, records), st);
  std::int64_t written = 0;
  {
    Timer t(st.write);
    const std::vector<Group> duplicates = duplicate_groups(table);
    if (test_seam::before_write) test_seam::before_write();
    written = write_groups(conn, records, duplicates, version_groups(variants, table.joined), by_id);
    conn.commit();
  }
  if (stats) *stats = st;
  return written;
}

}  // namespace

namespace test_seam {
void (*before_write)() = nullptr;
}  // namespace test_seam

std::int64_t find_groups(db::Connection& conn, GroupStats* stats) {
  // One grouping at a time: the one that writes last has read the rows after every other one was
  // written, so rows restored meanwhile by another request are not left out.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  // The rows are read before the write lock is taken: a request that moves a file away meanwhile
  // (while an undo in another window regroups) leaves a member whose row is gone, which the engine
  // refuses. The grouping then reads the rows again.
  constexpr int ATTEMPTS = 3;
  for (int attempt = 1;; ++attempt) {
    try {
      return group_once(conn, stats);
    } catch (const db::DbError& e) {
      if (e.code() != SQLITE_CONSTRAINT_FOREIGNKEY || attempt == ATTEMPTS) throw;
      conn.rollback();
    }
  }
}

}  // namespace tonwart::duplicates
