// What the review shows beside the groups and proposals: the history of changes the user made (applied
// proposals and standing moves, each undoable on its own), and the files the index still holds from
// folders other than the chosen one.
//
// Thread-safety: every function uses its connection from the calling thread only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "library/db.h"

namespace tonwart::review {

// One page of the history, newest first: {"total", "items": [{"type": "proposal", "id" (the
// proposal's), "ts", "path" (where the file lies now: in the duplicates folder for a moved one),
// "field", "old", "new"} or {"type": "move", "id" (the move's), "ts",
// "path" (where the file was), "dst" (where it lies now)}]}. Only changes that can still be undone.
nlohmann::ordered_json history(db::Connection& conn, long long limit, long long offset);

// The files of the index that do not lie below `root`: {"count", "with_changes" (of those, files
// with applied changes that forgetting keeps so that they can still be undone), "folder" (
// the deepest folder holding them all (null when there are none)}.
nlohmann::ordered_json outside(db::Connection& conn, const std::string& root);

// Removes from the index (never from the disk) the files that do not lie below `root`, except those
// with applied changes; their groups and pending proposals go along. Commits; returns how many rows
// went. The caller rebuilds groups and proposals.
std::int64_t forget_outside(db::Connection& conn, const std::string& root);

}  // namespace tonwart::review
