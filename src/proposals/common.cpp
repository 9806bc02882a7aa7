// The proposals' small shared pieces: the logger, reading a column, a quiet rollback.
#include "common/log.h"
#include "proposals/proposals_internal.h"

namespace tonwart::proposals {

std::shared_ptr<spdlog::logger> logger() {
  return log::get("proposals");
}

// Columns are text as the phases write them; a number stored by another hand still reads sensibly.
std::optional<std::string> text_of(const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_real()) return std::to_string(v.as_real());
  return std::nullopt;
}

bool empty(const std::optional<std::string>& s) {
  return !s || s->empty();
}

void rollback_quietly(db::Connection& conn) noexcept {
  try {
    conn.rollback();
  } catch (const std::exception& e) {
    logger()->error("Rollback failed: {}", e.what());
  }
}

}  // namespace tonwart::proposals
