// The grouping against a plain reference: every rule of the grouping written the simple way (every
// pair of files looked at, nothing indexed, pruned or streamed, everything in memory), on generated
// libraries with exact copies, near copies, copies that only a crowded index value links, name
// variants, versions, links, rows with errors and the user's own choices of the file to keep. The
// two must agree on every group: its kind, its members and the file kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/strings.h"
#include "duplicates/fingerprint.h"
#include "duplicates/grouping_internal.h"
#include "duplicates/ranking.h"
#include "duplicates/ratio.h"
#include "library/db.h"
#include "support/process.h"
#include "text/normalize.h"

using namespace tonwart;
using namespace tonwart::duplicates;

namespace {

struct Row {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> hash, artist, title, album, genre, year, error;
  std::optional<double> duration;
  std::optional<std::int64_t> bitrate, lossless, size;
  bool link = false;
  std::optional<fingerprint::Raw> fp;  // an empty one is stored as an empty blob

  bool has_fp() const { return fp && !fp->empty(); }
  double dur() const { return duration.value_or(0.0); }
};

// ---- the library -------------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::vector<Row> library(std::size_t songs) {
    std::vector<Row> rows;
    auto add = [&](Row r) {
      r.id = static_cast<std::int64_t>(rows.size()) + 1;
      rows.push_back(std::move(r));
    };
    for (std::size_t s = 0; s < songs; ++s) {
      const Row song = original();
      add(song);
      switch (rng_() % 12) {
        case 0:
        case 1: {  // a byte-identical copy elsewhere, sometimes as a link
          Row c = song;
          c.path = "/music/Copies/" + std::to_string(s) + "/" + file_name(song);
          c.link = rng_() % 3 == 0;
          add(c);
          break;
        }
        case 2:
        case 3: add(near_copy(song, 3)); break;           // encoded again: a third of the items noisy
        case 4: add(near_copy(song, 1)); break;           // every item noisy: alike only by name, if at all
        case 5: add(renamed(near_copy(song, 3))); break;  // and retagged
        case 6: add(version(song)); break;
        case 7: add(untagged(song)); break;
        default: break;
      }
    }
    // Files whose intro is silent: the intro's values stand in more files than an index value may,
    // and each has a copy that shares nothing else of the indexed part (so only a crowded value
    // would link them), but is alike enough in full.
    for (int k = 0; k < static_cast<int>(MAX_POSTING) / 2 + 2; ++k) {
      Row song = original();
      for (std::size_t i = INDEX_SLICE.begin; i < INDEX_SLICE.begin + 12; ++i)
        (*song.fp)[i] = 0x55550000u + static_cast<std::uint32_t>(i);
      add(song);
      Row c = song;
      c.path = "/music/Intro/" + std::to_string(k) + ".mp3";
      c.hash = hex();
      for (std::size_t i = INDEX_SLICE.begin + 12; i < INDEX_SLICE.end; ++i)
        (*c.fp)[i] ^= 1u << (rng_() % 32);
      add(c);
    }
    // Rows that take no part or lack pieces: errors, no duration, an empty fingerprint.
    for (int k = 0; k < 6; ++k) {
      Row r = rows[rng_() % rows.size()];
      r.path = "/music/Odd/" + std::to_string(k) + ".mp3";
      if (k % 3 == 0) r.error = "kaputt";
      if (k % 3 == 1) r.duration.reset();
      if (k % 3 == 2) r.fp = fingerprint::Raw{};
      add(r);
    }
    return rows;
  }

 private:
  std::string hex() {
    std::string h(16, '0');
    for (auto& c : h) c = "0123456789abcdef"[rng_() % 16];
    return h;
  }
  std::string word() {
    static const char* const words[] = {"Licht", "Nacht", "Regen", "Herz", "Stadt", "Meer", "Wind",
                                        "Feuer", "Stern", "Traum", "Weg",  "Zeit",  "Land", "Tanz"};
    return words[rng_() % 14];
  }
  static std::string file_name(const Row& r) {
    return std::to_string(r.id % 20 + 1) + " - " + r.artist.value_or("Unknown") + " - " +
           r.title.value_or("Untitled") + ".mp3";
  }

  Row original() {
    static const char* const artists[] = {
        "Die Ärzte",  "Kraftklub", "Annenmaykantereit", "Element of Crime", "Wir sind Helden",
        "Tocotronic", "Juli",      "Silbermond"};
    Row r;
    r.artist = artists[rng_() % 8];
    r.title = word() + (rng_() % 2 ? " " + word() : "") + (rng_() % 3 ? "" : " " + word());
    r.album = rng_() % 4 ? std::optional<std::string>("Album") : std::nullopt;
    r.genre = rng_() % 2 ? std::optional<std::string>("Pop") : std::nullopt;
    r.year = rng_() % 2 ? std::optional<std::string>("2001") : std::nullopt;
    r.duration = std::round(std::uniform_real_distribution<double>(60, 400)(rng_) * 10) / 10;
    r.bitrate = rng_() % 4 == 0 ? 320 : rng_() % 5 == 0 ? std::optional<std::int64_t>() : 192;
    r.lossless = rng_() % 10 == 0 ? 1 : 0;
    r.size = 3'000'000 + static_cast<std::int64_t>(rng_() % 4) * 1000;  // ties happen
    r.hash = hex();
    r.fp = fingerprint::Raw(300);
    for (auto& v : *r.fp) v = static_cast<std::uint32_t>(rng_());
    r.path = "/music/" + *r.artist + "/A" + std::to_string(counter_++) + "/" + file_name(r);
    return r;
  }

  // The same recording encoded again: one item in `every` has a bit or two flipped, the whole
  // shifted by up to two items, up to half a second longer or shorter; sometimes a typo, a
  // featured artist or a remaster note in the title.
  Row near_copy(const Row& s, unsigned every) {
    Row c = s;
    c.hash = hex();
    c.path = "/music/Again/" + std::to_string(counter_++) + "/" + file_name(s);
    c.fp->erase(c.fp->begin(), c.fp->begin() + static_cast<std::ptrdiff_t>(rng_() % 3));
    for (auto& v : *c.fp)
      if (rng_() % every == 0) v ^= (1u << (rng_() % 32)) | (rng_() % 2 ? 1u << (rng_() % 32) : 0u);
    c.duration = *s.duration + static_cast<double>(static_cast<int>(rng_() % 101) - 50) / 100;
    c.bitrate = rng_() % 2 ? 128 : 256;
    switch (rng_() % 4) {
      case 0: c.title->erase(1 + rng_() % (c.title->size() - 2), 1); break;
      case 1: *c.title += " (feat. Juli)"; break;
      case 2: *c.title += " - 2011 Remaster"; break;
      default: break;
    }
    return c;
  }
  Row renamed(Row r) {
    r.artist = "Someone Else";
    r.title = word() + " " + word();
    return r;
  }
  // Another recording of the song, marked in its title.
  Row version(const Row& s) {
    static const char* const marks[] = {" (Live)", " - Radio Edit", " (Remix)", " (Acoustic)"};
    Row v = original();
    v.artist = s.artist;
    v.title = *s.title + marks[rng_() % 4];
    v.duration = *s.duration + static_cast<double>(rng_() % 40) - 20;
    return v;
  }
  // A copy without tags, named "NN - Artist - Title.mp3", sometimes without a fingerprint.
  Row untagged(const Row& s) {
    Row u = s;
    u.path = "/music/Loose/" + std::to_string(counter_++) + "/" + file_name(s);
    u.hash = hex();
    u.artist.reset();
    u.title.reset();
    u.album.reset();
    if (rng_() % 2) u.fp.reset();
    u.duration = *s.duration + 1.0;
    return u;
  }

  std::mt19937 rng_;
  int counter_ = 0;
};

void store(db::Connection& conn, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    db::Value fp;
    if (r.fp) fp = fingerprint::to_blob(*r.fp);
    conn.execute(
        "INSERT INTO files (id, path, hash, artist, title, album, genre, year, error, duration, bitrate, "
        "lossless, size, is_link, fp_raw, fp_done) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {r.id, r.path, r.hash, r.artist, r.title, r.album, r.genre, r.year, r.error, r.duration, r.bitrate,
         r.lossless, r.size, r.link ? 1 : 0, fp});
  }
  conn.commit();
}

// ---- the reference -----------------------------------------------------------------------------

struct DupGroup {
  std::string kind;
  std::vector<std::int64_t> members;  // ascending
  std::int64_t keep;
  auto operator<=>(const DupGroup&) const = default;
};
struct Groups {
  std::set<DupGroup> duplicates;
  std::set<std::vector<std::int64_t>> versions;
  bool operator==(const Groups&) const = default;
};

std::set<std::uint32_t> slice_values(const Row& r) {
  const auto& fp = *r.fp;
  std::set<std::uint32_t> out;
  for (std::size_t i = INDEX_SLICE.begin; i < std::min(INDEX_SLICE.end, fp.size()); ++i) out.insert(fp[i]);
  return out;
}

struct Forest {
  std::map<std::int64_t, std::int64_t> up;  // every id that was joined, roots pointing at themselves
  std::int64_t root(std::int64_t x) {
    while (up.contains(x) && up[x] != x) x = up[x];
    return x;
  }
  void join(std::int64_t a, std::int64_t b) {
    const std::int64_t ra = root(a), rb = root(b);
    up[ra] = ra;
    up[rb] = ra;
  }
};

std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// Where a member lies: 0 in a folder for things in passing, 2 beside another file of its album or
// artist that is not a member of its group, else 1.
int place_of(const Row& m, const std::vector<const Row*>& members, const std::vector<Row>& all) {
  const std::string folder = folder_of(m.path);
  for (std::size_t at = 1, next; (next = m.path.find('/', at)) != std::string::npos; at = next + 1)
    if (passing_folder(m.path.substr(at, next - at))) return 0;
  auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    const auto fold = [](const std::optional<std::string>& s) {
      return s ? strings::fold_for_search(strings::trim_unicode(*s)) : std::string();
    };
    return !fold(a).empty() && fold(a) == fold(b);
  };
  for (const Row& r : all)
    if (!r.error && folder_of(r.path) == folder &&
        std::none_of(members.begin(), members.end(), [&](const Row* g) { return g->id == r.id; }) &&
        (same(r.album, m.album) || same(r.artist, m.artist)))
      return 2;
  return 1;
}

// The file to keep: the user's choice while the group has the members it had then (the first such
// member), else lossless, bitrate (no file is measured here), not a link, place, filled tags, size,
// shorter path, lower id.
std::int64_t keep_of(const std::vector<const Row*>& members, const std::map<std::string, std::string>& chosen,
                     const std::vector<Row>& all) {
  std::vector<std::string> paths;
  for (const Row* m : members) paths.push_back(m->path);
  const std::string signature = members_signature(paths);
  for (const Row* m : members)
    if (auto it = chosen.find(m->path); it != chosen.end() && it->second == signature) return m->id;
  auto rank = [&](const Row& r) {
    int filled = 0;
    for (const auto* f : {&r.artist, &r.title, &r.album, &r.genre, &r.year}) filled += *f && !(*f)->empty();
    return std::make_tuple(r.lossless.value_or(0) == 1, r.bitrate.value_or(0), !r.link,
                           place_of(r, members, all), filled, r.size.value_or(0),
                           -static_cast<std::int64_t>(strings::utf8_length(r.path)));
  };
  const Row* best = members[0];
  for (const Row* m : members)
    if (rank(*m) > rank(*best)) best = m;
  return best->id;
}

Groups reference(const std::vector<Row>& all, const std::map<std::string, std::string>& chosen) {
  std::vector<const Row*> rows;
  for (const Row& r : all)
    if (!r.error) rows.push_back(&r);
  std::map<std::pair<std::int64_t, std::int64_t>, int> rank;  // the most certain kind per pair
  auto edge = [&](const Row* a, const Row* b, int kind) {
    auto [it, fresh] = rank.try_emplace({a->id, b->id}, kind);
    if (!fresh) it->second = std::min(it->second, kind);
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> variants;

  // Index values held by two files or more, but not by more than an index value may be.
  std::map<std::uint32_t, std::set<std::int64_t>> holders;
  std::map<std::int64_t, std::set<std::uint32_t>> slices;
  for (const Row* r : rows)
    if (r->has_fp()) {
      slices[r->id] = slice_values(*r);
      for (std::uint32_t v : slices[r->id]) holders[v].insert(r->id);
    }
  auto usable = [&](std::uint32_t v) { return holders[v].size() >= 2 && holders[v].size() <= MAX_POSTING; };
  std::map<std::int64_t, std::vector<std::uint32_t>> indexed;  // per file, its usable values ascending
  for (const auto& [id, values] : slices)
    for (std::uint32_t v : values)
      if (usable(v)) indexed[id].push_back(v);

  struct Name {
    std::string key;
    normalize::MarkerSet markers;
  };
  std::map<std::int64_t, Name> names;
  for (const Row* r : rows) {
    const std::string file = r->path.substr(r->path.rfind('/') + 1);
    std::string key = normalize::norm_key(r->artist, r->title, file);
    const auto dash = key.find(" - ");
    if (dash == std::string::npos || dash + 3 == key.size()) continue;
    names[r->id] = {key, normalize::variant_markers(r->title.value_or("") + ' ' + file)};
  }

  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const Row *a = rows[i], *b = rows[j];
      if (a->hash && !a->hash->empty() && a->hash == b->hash) edge(a, b, 0);
      if (a->has_fp() && b->has_fp()) {
        std::vector<std::uint32_t> both;
        std::set_intersection(indexed[a->id].begin(), indexed[a->id].end(), indexed[b->id].begin(),
                              indexed[b->id].end(), std::back_inserter(both));
        const std::size_t shared = both.size();
        if (shared >= MIN_SHARED &&
            std::abs(a->dur() - b->dur()) <= std::max(MAX_DURATION_DIFF, 0.02 * a->dur()) &&
            fingerprint::similarity(*a->fp, *b->fp) >= fingerprint::THRESHOLD)
          edge(a, b, 1);
      }
      if (names.contains(a->id) && names.contains(b->id)) {
        const Name &na = names[a->id], &nb = names[b->id];
        const bool close = std::abs(a->dur() - b->dur()) <= MAX_DURATION_DIFF;
        const bool alike = na.key == nb.key || ratio(na.key, nb.key) >= NAME_THRESHOLD;
        const bool differ = !(na.markers == nb.markers);
        if (close && alike && differ) {
          variants.emplace_back(a->id, b->id);
        } else if (close && alike) {
          const bool vetoed =
              a->has_fp() && b->has_fp() && fingerprint::similarity(*a->fp, *b->fp) < NAME_VETO;
          if (!vetoed) edge(a, b, 2);
        } else if (!close && na.key == nb.key && differ) {
          variants.emplace_back(a->id, b->id);
        }
      }
    }

  // A group's kind: the fewest kinds, most certain first, whose edges alone join all its members.
  Forest joined;
  for (const auto& [pair, kind] : rank) joined.join(pair.first, pair.second);
  std::map<std::int64_t, std::vector<const Row*>> components;
  for (const Row* r : rows)
    if (joined.up.contains(r->id)) components[joined.root(r->id)].push_back(r);
  Groups out;
  for (const auto& [root, members] : components) {
    std::string kind;
    for (int k = 0; k < static_cast<int>(KIND_RANK.size()) && kind.empty(); ++k) {
      Forest upto;
      for (const auto& [pair, kind_of] : rank)
        if (kind_of <= k) upto.join(pair.first, pair.second);
      const auto first = upto.root(members[0]->id);
      if (std::all_of(members.begin(), members.end(),
                      [&](const Row* m) { return upto.root(m->id) == first; }))
        kind = KIND_RANK[static_cast<std::size_t>(k)];
    }
    std::vector<std::int64_t> ids;
    for (const Row* m : members) ids.push_back(m->id);
    out.duplicates.insert({kind, ids, keep_of(members, chosen, all)});
  }
  // Versions: variant pairs that no duplicate group holds both of, joined among themselves.
  Forest versions;
  std::set<std::int64_t> in_version;
  for (const auto& [a, b] : variants)
    if (joined.root(a) != joined.root(b)) {
      versions.join(a, b);
      in_version.insert(a);
      in_version.insert(b);
    }
  std::map<std::int64_t, std::vector<std::int64_t>> version_groups;
  for (std::int64_t id : in_version) version_groups[versions.root(id)].push_back(id);
  for (auto& [root, members] : version_groups) out.versions.insert(members);
  return out;
}

// What only one side holds, for the failure message.
std::string difference(const Groups& got, const Groups& want) {
  std::string out;
  auto ids = [](const std::vector<std::int64_t>& members) {
    std::string s;
    for (std::int64_t id : members) s += " " + std::to_string(id);
    return s;
  };
  for (const auto& [side, a, b] :
       {std::tuple{"only found:", &got, &want}, std::tuple{"only expected:", &want, &got}}) {
    for (const auto& g : a->duplicates)
      if (!b->duplicates.contains(g))
        out += std::string("\n  ") + side + " " + g.kind + ids(g.members) + " keep " + std::to_string(g.keep);
    for (const auto& v : a->versions)
      if (!b->versions.contains(v)) out += std::string("\n  ") + side + " versions" + ids(v);
  }
  return out;
}

Groups stored(db::Connection& conn) {
  Groups out;
  for (const db::Row& g : conn.query("SELECT id, kind FROM dup_groups ORDER BY id")) {
    std::vector<std::int64_t> members;
    std::int64_t keep = 0;
    for (const db::Row& m :
         conn.query("SELECT file_id, role FROM dup_members WHERE group_id = ? ORDER BY file_id", {g[0]})) {
      members.push_back(m[0].as_int());
      if (m[1].as_text() == "keep") keep = m[0].as_int();
    }
    if (g[1].as_text() == SIMILAR)
      out.versions.insert(members);
    else
      out.duplicates.insert({g[1].as_text(), members, keep});
  }
  return out;
}

std::map<std::string, std::string> choices(db::Connection& conn) {
  std::map<std::string, std::string> out;
  for (const db::Row& r : conn.query("SELECT path, members FROM keep_choices"))
    out[r[0].as_text()] = r[1].as_text();
  return out;
}

// The duplicates view's orders as stored, one line per group.
std::vector<std::string> orders(db::Connection& conn) {
  std::vector<std::string> out;
  for (const db::Row& r : conn.query("SELECT * FROM dup_order ORDER BY group_id"))
    out.push_back(r.to_json().dump());
  return out;
}

// The orders the grouping writes from its records are those the database derives from the rows.
void expect_orders_as_the_rows_give(db::Connection& conn) {
  const auto written = orders(conn);
  EXPECT_EQ(written.size(),
            static_cast<std::size_t>(conn.scalar("SELECT count(*) FROM dup_groups").as_int()));
  db::renew_dup_order(conn);
  EXPECT_EQ(orders(conn), written);
  conn.rollback();
}

TEST(GroupingReference, TheGroupingFindsWhatEveryPairLookedAtFinds) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    tonwart::testing::TempDir tmp;
    auto conn = db::connect(tmp.path() / "t.db");
    Generator gen(seed);
    std::vector<Row> rows = gen.library(220);
    store(conn, rows);

    const std::int64_t written = find_groups(conn);
    Groups want = reference(rows, {});
    EXPECT_EQ(written, static_cast<std::int64_t>(want.duplicates.size() + want.versions.size()));
    const Groups got = stored(conn);
    ASSERT_TRUE(got == want) << difference(got, want);
    expect_orders_as_the_rows_give(conn);
    // The library holds every kind of group, and copies that only a crowded value would link.
    std::set<std::string> kinds;
    for (const auto& g : want.duplicates) kinds.insert(g.kind);
    EXPECT_EQ(kinds, (std::set<std::string>{"exact", "fingerprint", "name"}));
    EXPECT_FALSE(want.versions.empty());

    // The user keeps another member of some groups; one of them gains a member afterwards, so its
    // choice no longer holds there.
    int changed = 0;
    std::int64_t grown = 0;
    for (const auto& g : want.duplicates) {
      if (g.members.size() < 2 || changed == 6) continue;
      const std::int64_t other = g.members[0] == g.keep ? g.members[1] : g.members[0];
      const std::int64_t group_id =
          conn.scalar("SELECT group_id FROM dup_members WHERE file_id = ? AND role != 'similar'", {other})
              .as_int();
      ASSERT_EQ(choose_keep(conn, group_id, other), KeepOutcome::done);
      if (++changed == 1) grown = g.members[0];
    }
    Row copy = rows[static_cast<std::size_t>(grown - 1)];
    copy.id = static_cast<std::int64_t>(rows.size()) + 1;
    copy.path = "/music/Later/copy.mp3";
    rows.push_back(copy);
    store(conn, {copy});

    find_groups(conn);
    want = reference(rows, choices(conn));
    const Groups again = stored(conn);
    EXPECT_TRUE(again == want) << difference(again, want);
    expect_orders_as_the_rows_give(conn);
    std::size_t kept_by_choice = 0;
    for (const auto& g : want.duplicates) {
      std::vector<const Row*> members;
      for (std::int64_t id : g.members) members.push_back(&rows[static_cast<std::size_t>(id - 1)]);
      kept_by_choice += keep_of(members, choices(conn), rows) != keep_of(members, {}, rows);
    }
    EXPECT_EQ(kept_by_choice, 5u);
  }
}

}  // namespace
