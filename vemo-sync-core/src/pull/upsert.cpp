/*
 * Applies pulled records to the local table. apply_incremental makes one PageWriter per page, then
 * reads each record's id, tests it for deletion and hands both to apply_record, which chooses
 * between a partial update, a skip, a delete and an upsert. Column positions are fixed in the
 * constructor, while statements and child references are filled in when first needed. The writer
 * keeps a reference to the PullContext, which must outlive it. An error stops the page, and
 * undoing the records already written is left to the caller's transaction.
 */
#include "vemo-sync-core/src/pull/upsert.hpp"

#include <utility>

#include "vemo-sync-core/src/pull/dependents.hpp"
#include "vemo-sync-core/src/sql/queries.hpp"

namespace vemo_sync_core::pull {
namespace {

// Errors of the statements that write a record name the record.
SyncError with_record(const SyncError& error, std::string_view table,
                      const std::optional<std::string>& id) {
  // The result is a database error whatever kind came in. For table notes and id 7 the text ends
  // in " (table=notes, pk=7)".
  std::string text = error.to_string() + " (table=" + std::string(table);
  if (id) text += ", pk=" + *id;
  text += ")";
  return SyncError::database(std::move(text));
}

}  // namespace

Result<std::optional<std::string>> upsert_pk(std::string_view pk_column, const StringList& keys,
                                             const Record& record) {
  auto pos = key_position(keys, pk_column);
  if (!pos) {
    return fail(
        SyncError::database("PK column '" + std::string(pk_column) + "' missing from payload"));
  }
  return record_id_at(record, *pos);
}

PageWriter::PageWriter(const PullContext& ctx)
    : ctx_(ctx),
      app_columns_(pull::app_columns(ctx.page.keys, ctx.local_columns)),
      pk_position_(key_position(ctx.page.keys, ctx.pk_column)),
      deleted_at_position_(key_position(ctx.page.keys, "deleted_at")) {
  // With keys rank, id, title and application columns id, title, the positions are 1 and 2. The
  // dereference in the loop relies on every application column being among the page's keys.
  app_positions_.reserve(app_columns_.size());
  app_is_blob_.reserve(app_columns_.size());
  for (const std::string& c : app_columns_) {
    app_positions_.push_back(*key_position(ctx.page.keys, c));
    app_is_blob_.push_back(ctx.blob_columns.contains(c) ? 1 : 0);
  }
}

Result<std::optional<std::string>> PageWriter::record_id(const Record& record) const {
  if (!pk_position_) return upsert_pk(ctx_.pk_column, ctx_.page.keys, record);  // its error
  return record_id_at(record, *pk_position_);
}

bool PageWriter::is_deletion(const Record& record) const {
  // Any value other than null marks a deletion, even 0. A record too short to reach the column is
  // not a deletion.
  return deleted_at_position_ && *deleted_at_position_ < record.size() &&
         !record[*deleted_at_position_].is_null();
}

SqlValue PageWriter::app_value(std::size_t column, const Record& record) const {
  // A record may be shorter than the keys: with two values and position 2, the column is written
  // as null.
  const std::size_t pos = app_positions_[column];
  return pos < record.size() ? json_value_to_sql_value(record[pos], app_is_blob_[column] != 0)
                             : SqlValue::null();
}

Result<void> PageWriter::apply_record(const Record& record, const std::optional<std::string>& id,
                                      bool deletion, const ProtectedSet& protected_set,
                                      SkipLog& skipped) {
  // This test must come before the contains check, which is also true for records with pending
  // columns and would skip them entirely.
  if (id && !deletion) {
    if (const auto* pending = protected_set.pending_columns(*id)) {
      return apply_unqueued_columns(record, *id, *pending);
    }
  }
  // A deletion of a record with pending columns lands here too: it is never applied.
  if (id && protected_set.contains(*id)) {
    skipped.push(*id, kProtectedLocally);
    return {};
  }
  return deletion ? apply_delete_record(id, skipped) : apply_upsert_record(record, id);
}

Result<void> PageWriter::apply_upsert_record(const Record& record,
                                             const std::optional<std::string>& id) {
  // With no application columns nothing is written, and a missing id is not reported either.
  if (app_columns_.empty()) return {};
  Params values;
  values.reserve(app_columns_.size() + 1);
  for (std::size_t i = 0; i < app_columns_.size(); ++i) values.push_back(app_value(i, record));
  // The optional tells whether the statement was built, the Result inside whether that worked. A
  // failed build is kept and reported again for the next record.
  if (!update_) {
    update_ = sql::queries::update_app_record(ctx_.page.table, app_columns_, ctx_.pk_column);
  }
  if (!*update_) return fail(update_->error());
  if (!id) {
    return fail(with_record(SyncError::database("record has no usable primary key"),
                            ctx_.page.table, std::nullopt));
  }
  // For two application columns the update binds three values, the id last. The insert further
  // down takes the same list without it.
  values.push_back(SqlValue(*id));
  auto changed = ctx_.store.run((*update_)->sql, values);
  if (!changed) return fail(with_record(changed.error(), ctx_.page.table, id));
  // Updating first leaves local columns that the page does not carry untouched; the insert is only
  // for an id that matched no row.
  if (*changed > 0) return {};

  values.pop_back();
  if (!insert_) insert_ = sql::queries::insert_app_record(ctx_.page.table, app_columns_);
  if (!*insert_) return fail(insert_->error());
  auto inserted = ctx_.store.run((*insert_)->sql, values);
  if (!inserted) return fail(with_record(inserted.error(), ctx_.page.table, id));
  return {};
}

Result<void> PageWriter::apply_unqueued_columns(const Record& record, const std::string& id,
                                                const ProtectedSet::Columns& pending) {
  std::vector<std::string> columns;
  Params values;
  for (std::size_t i = 0; i < app_columns_.size(); ++i) {
    const std::string& c = app_columns_[i];
    // With columns id, title and body and a pending title, only body is written.
    if (c == ctx_.pk_column || pending.contains(c)) continue;
    columns.push_back(c);
    values.push_back(app_value(i, record));
  }
  if (columns.empty()) return {};
  values.push_back(SqlValue(id));
  // Built anew for each record, since the column list depends on what is pending; the cached
  // update_ covers all application columns and does not fit.
  auto update = sql::queries::update_app_record(ctx_.page.table, columns, ctx_.pk_column);
  if (!update) return fail(std::move(update.error()));
  // Whether a row changed is not looked at: a missing row is not inserted.
  auto changed = ctx_.store.run(update->sql, values);
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

Result<const std::vector<sql::fk::ChildReference>*> PageWriter::children() {
  // An empty list counts as looked up, but a failed lookup is not kept and is tried again on the
  // next call. The returned pointer leads into this writer and must not outlive it.
  if (!children_) {
    auto refs = sql::fk::direct_children_of(ctx_.store, ctx_.page.table, ctx_.synced_tables);
    if (!refs) return fail(std::move(refs.error()));
    children_ = std::move(*refs);
  }
  return &*children_;
}

Result<void> PageWriter::apply_delete_record(const std::optional<std::string>& id,
                                             SkipLog& skipped) {
  // A deletion without a usable id is dropped without a note, whereas an upsert in that state
  // fails.
  if (!id) return {};
  auto refs = children();
  if (!refs) return fail(std::move(refs.error()));
  // Looked up before the delete, while the referring rows still exist.
  auto referring = dependents::referring(ctx_.store, **refs, *id);
  if (!referring) return fail(std::move(referring.error()));
  if (!delete_) delete_ = sql::queries::delete_app_record(ctx_.page.table, ctx_.pk_column);
  if (!*delete_) return fail(delete_->error());
  // No RESTRICT check here: the store refuses a delete that a dependent row forbids, and
  // the page fails with that error.
  auto deleted = ctx_.store.run((*delete_)->sql, {SqlValue(*id)});
  if (!deleted) return fail(std::move(deleted.error()));
  // The number of deleted rows is not looked at, so tables that refer to an id with no local row
  // are reset too.
  return dependents::reset_dependents_of(ctx_, *referring, skipped);
}

Result<void> apply_incremental(const PullContext& ctx, const ProtectedSet& protected_set,
                               SkipLog& skipped) {
  if (ctx.page.recs.empty()) return {};
  PageWriter writer(ctx);
  // Records are applied in page order, so of two with the same id the later one is written last.
  for (const Record& record : ctx.page.recs) {
    auto id = writer.record_id(record);
    if (!id) return fail(std::move(id.error()));
    if (auto r =
            writer.apply_record(record, *id, writer.is_deletion(record), protected_set, skipped);
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace vemo_sync_core::pull
