#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "language/langnames.h"
#include "library/settings.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

namespace {

double number_or_0(const db::Value& v) {
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_real()) return v.as_real();
  return 0;
}

}  // namespace

std::string_view _genre_conf(bool high, long long votes) {
  if (high) return votes >= 2 ? GREEN : YELLOW;
  return votes >= 2 ? YELLOW : RED;
}

std::optional<LangProposal> _lang_proposal(const db::Row& row) {
  if (auto lk = text_of(row["lk_lang"]); !empty(lk)) {
    const double s = number_or_0(row["ac_score"]);
    return LangProposal{*lk, "musicbrainz", s >= HIGH_MATCH ? GREEN : s < WEAK_MATCH ? RED : YELLOW};
  }
  if (auto code = text_of(row["lang_code"]); !empty(code)) {
    if (*code == "zxx") return LangProposal{*code, "whisper", YELLOW};
    const double p = number_or_0(row["lang_prob"]);
    return LangProposal{*code, "whisper", p >= 0.85 ? GREEN : p >= 0.7 ? YELLOW : RED};
  }
  return std::nullopt;
}

std::string _append_label(const std::optional<std::string>& comment, std::string_view label) {
  std::string_view base = comment ? strings::trim_unicode(*comment) : std::string_view();
  if (base.empty()) return std::string(label);
  std::string out(base);
  out += " | ";
  out += label;
  return out;
}

namespace {

// Proposal rows inserted in batches of 500 (eight values each keep a statement well below the
// engine's parameter limit); a field that already has a proposal (applied or undone) keeps it.
// The ids go on above every id ever handed out (id_marks) and every id a proposal holds, those of
// files that lie in the duplicates folder included: pages and backups name proposals by id, so no
// other proposal may ever take one, not even that of a pending proposal a rebuild deleted.
class ProposalBatch {
 public:
  explicit ProposalBatch(db::Connection& conn)
      : conn_(conn),
        next_id_(conn.scalar("SELECT max(coalesce((SELECT max(id) FROM proposals), 0) + 1, "
                             "coalesce((SELECT max(id) FROM moved_proposals), 0) + 1, "
                             "coalesce((SELECT next FROM id_marks WHERE name = 'proposals'), 1))")
                     .as_int()) {
    values_.reserve(BATCH * 8);
  }

  void add(std::int64_t file_id, std::string_view field, const std::optional<std::string>& old,
           const std::string& new_value, std::string_view source, std::string_view confidence,
           const std::optional<std::string>& note) {
    values_.insert(values_.end(),
                   {db::Value(next_id_++), db::Value(file_id), db::Value(field), db::Value(old),
                    db::Value(new_value), db::Value(source), db::Value(confidence), db::Value(note)});
    ++added_;
    if (++rows_ == BATCH) flush();
  }

  void flush() {
    if (rows_ == 0) return;
    std::string sql = "INSERT INTO proposals(id, file_id, field, old, new, source, confidence, note) VALUES ";
    for (std::size_t i = 0; i < rows_; ++i) sql += i ? ",(?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?)";
    sql += " ON CONFLICT(file_id, field) DO NOTHING";  // an applied or undone proposal holds the field
    conn_.execute(sql, values_);
    conn_.execute(
        "INSERT INTO id_marks (name, next) VALUES ('proposals', ?) "
        "ON CONFLICT(name) DO UPDATE SET next = max(next, excluded.next)",
        {next_id_});
    values_.clear();
    rows_ = 0;
  }

  long long added() const { return added_; }

 private:
  static constexpr std::size_t BATCH = 500;
  db::Connection& conn_;
  std::int64_t next_id_;
  db::Params values_;
  std::size_t rows_ = 0;
  long long added_ = 0;
};

// The proposals of one file row: genre and year from the lookup, the language label for the
// comment. `labels` caches code → label for the build.
void propose_for(const db::Row& f, const std::string& comment_lang,
                 std::unordered_map<std::string, std::string>& labels, ProposalBatch& batch) {
  const std::int64_t id = f["id"].as_int();
  const double s = number_or_0(f["ac_score"]);
  const bool high = s >= HIGH_MATCH;
  const bool weak = s < WEAK_MATCH;
  const std::string_view source = high ? "acoustid" : "suche";
  auto lk_genre = text_of(f["lk_genre"]);
  if (empty(text_of(f["genre"])) && !empty(lk_genre)) {
    const auto votes = static_cast<long long>(number_or_0(f["lk_genre_votes"]));
    batch.add(id, "genre", std::nullopt, *lk_genre, source, weak ? RED : _genre_conf(high, votes),
              std::to_string(votes));
  }
  auto lk_year = text_of(f["lk_year"]);
  if (empty(text_of(f["year"])) && !empty(lk_year))
    batch.add(id, "year", std::nullopt, *lk_year, source, high ? GREEN : weak ? RED : YELLOW, std::nullopt);
  auto comment = text_of(f["comment"]);
  if (langnames::has_label(comment)) return;
  auto lang = _lang_proposal(f);
  if (!lang) return;
  auto [it, added] = labels.try_emplace(lang->code);
  if (added) it->second = langnames::comment_label(lang->code, comment_lang);
  std::optional<std::string> note;
  if (lang->source == "whisper" && lang->code != "zxx") {
    // Cut toward zero from the double product: 0.29 gives 28 %, as 0.29 * 100 is 28.999…
    const double p = number_or_0(f["lang_prob"]);
    note = std::to_string(static_cast<long long>(std::trunc(p * 100))) + " %";
  }
  batch.add(id, "comment", comment, _append_label(comment, it->second), lang->source, lang->confidence, note);
}

}  // namespace

// Rows the proposal build reads at once.
constexpr std::int64_t BUILD_PAGE_ROWS = 4096;

long long build(db::Connection& conn, const std::string& comment_lang) {
  try {
    conn.execute("DELETE FROM proposals WHERE status IN ('pending', 'skipped', 'error')");
    std::unordered_map<std::string, std::string> labels;  // code → label, looked up once per build
    ProposalBatch batch(conn);
    // Only the columns the rules look at (the fingerprints would make this read many times larger),
    // a page of rows at a time in id order: a million rows at once took some 470 MB.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
      const auto files = conn.query(
          "SELECT id, genre, year, comment, ac_score, lk_year, lk_genre, lk_genre_votes, lk_lang, lang_code, "
          "lang_prob FROM files WHERE error IS NULL AND lookup_done != 0 AND id > ? ORDER BY id LIMIT ?",
          {after, BUILD_PAGE_ROWS});
      for (const auto& f : files) propose_for(f, comment_lang, labels, batch);
      if (files.size() < static_cast<std::size_t>(BUILD_PAGE_ROWS)) break;
      after = files.back()["id"].as_int();
    }
    batch.flush();
    conn.commit();
    return batch.added();
  } catch (...) {
    rollback_quietly(conn);
    throw;
  }
}

}  // namespace tonwart::proposals
