// The router rows of the attachment commands: sealing, opening and key release
// ("mail_seal_attachment", "mail_open_attachment", "mail_attachment_keys"), migration
// ("mail_migration_seal", "mail_migration_verify") and the library ("mail_local_attachments"),
// all task commands over the registered state `S`:
//
//   auto rows = vemo::local_mail::commands::file_command_rows<vemo::AppState>();
//
// The raw-body commands read their body and headers before the unlock check, so a request
// that lacks a header is refused for that even while the vault is locked. A file is read in
// place from the request and each sealed or opened file is written once, into the buffer
// that becomes the reply: a command holds at most the request's file and its answer.
//
// Heavy (Asio coroutines): include it only where the command table is built.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/lib/router.hpp"
#include "src/lib/task.hpp"
#include "src/vemo/local_mail/attachment_migration.hpp"
#include "src/vemo/local_mail/attachments.hpp"
#include "src/vemo/local_mail/attachments_list.hpp"
#include "src/vemo/local_mail/command_frame.hpp"
#include "src/vemo/local_mail/raw_requests.hpp"

namespace vemo::local_mail::commands {

static_assert(app_lib::EnumNames<app_lib::Kind>::names == attachment_kind::kKindNames,
              "the interface's kinds are the library's, in the same order");

inline attachments_list::Sort to_sort(app_lib::Sort sort) {
  switch (sort) {
    case app_lib::Sort::Newest:
      return attachments_list::Sort::Newest;
    case app_lib::Sort::Oldest:
      return attachments_list::Sort::Oldest;
    case app_lib::Sort::Largest:
      return attachments_list::Sort::Largest;
    case app_lib::Sort::Name:
      break;
  }
  return attachments_list::Sort::Name;
}

// Runs `work(db, keys)`, which answers a Reply, on the blocking pool with the snapshot.
// As in run_work, the work's state stays in this coroutine's frame and the pool job holds
// only a pointer to it.
template <class Work>
asio::awaitable<Reply> run_reply_work(Snapshot snap, Work work) {
  struct Context {
    Snapshot snap;
    Work work;
  };
  auto context = std::make_unique<Context>(Context{std::move(snap), std::move(work)});
  Context* ctx = context.get();
  auto job = [ctx]() -> Reply {
    MailKeys keys = std::move(ctx->snap.keys);
    auto db = std::move(ctx->snap.db);
    return ctx->work(*db, std::as_const(keys));
  };
  auto pending = app_lib::run_blocking(job);
  auto done = co_await std::move(pending);
  if (!done) co_return Reply::failure(std::move(done.error().text));
  co_return std::move(*done);
}

// The command frame for a work that answers bytes (or a failure) itself.
template <class S, class Work>
asio::awaitable<Reply> with_mail_reply(S& state, Work work) {
  if (auto unlocked = require_unlocked(state); !unlocked) {
    co_return Reply::failure(unlocked.error().to_string());
  }
  Snapshot snap = take_snapshot(state);
  auto pending = run_reply_work(std::move(snap), std::move(work));
  co_return co_await std::move(pending);
}

// The reply frame of a seal: the fields, then the content sealed straight into the frame.
inline Reply sealed_frame(const nlohmann::ordered_json& fields, const attachments::SealPlan& plan,
                          ByteView plain) {
  std::string text;
  try {
    text = fields.dump();
  } catch (const std::exception& e) {
    return Reply::failure(e.what());
  }
  // Reserved at the frame's final size; the content is sealed onto its end as it grows, so
  // the frame is never zeroed in a pass of its own first.
  app_lib::Bytes frame;
  frame.reserve(frame_size(text.size(), attachments::sealed_size(plain.size())));
  frame.resize(frame_size(text.size(), 0));
  if (auto head = write_frame_head(text, frame); !head) return Reply::failure(head.error());
  if (auto sealed = attachments::append_sealed_content(plan, plain, frame); !sealed) {
    return Reply::failure(sealed.error().to_string());
  }
  return Reply::bytes(std::move(frame));
}

inline void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

template <class S>
asio::awaitable<Reply> mail_seal_attachment(S& state, const app_lib::Request& request) {
  auto raw = raw_request(request, "x-attachment-name");
  if (!raw) co_return Reply::failure(std::move(raw.error()));
  auto name = utf8_base64(raw->header);
  if (!name) co_return Reply::failure(std::move(name.error()));
  auto work = [body = raw->body, name = std::move(*name)](vemo_sync_core::SyncDb&,
                                                          const MailKeys& keys) mutable -> Reply {
    const std::string id = random_id();
    auto plan = attachments::plan_seal(keys, id, body.size(), name);
    wipe(name);
    if (!plan) return Reply::failure(plan.error().to_string());
    // No mail key opened: zero bytes, which the interface reads as "upload it as it is".
    if (!*plan) return Reply::bytes({});
    return sealed_frame(attachments::to_json((*plan)->fields), **plan, body);
  };
  auto pending = with_mail_reply(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_open_attachment(S& state, const app_lib::Request& request) {
  auto raw = raw_request(request, "x-attachment-id");
  if (!raw) co_return Reply::failure(std::move(raw.error()));
  auto flag = request_header(request, "x-attachment-encrypted");
  const auto encrypted = !flag          ? attachments::Encrypted::Absent
                         : *flag == "1" ? attachments::Encrypted::Yes
                                        : attachments::Encrypted::No;
  auto work = [body = raw->body, id = std::move(raw->header), encrypted](
                  vemo_sync_core::SyncDb& db, const MailKeys& keys) -> Reply {
    auto opened = attachments::open_attachment(db, keys, id, body, encrypted);
    if (!opened) return Reply::failure(opened.error().to_string());
    return Reply::bytes(std::move(*opened));
  };
  auto pending = with_mail_reply(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_attachment_keys(S& state, std::string message_id,
                                            std::vector<std::string> ids) {
  auto work = [message_id = std::move(message_id), ids = std::move(ids)](
                  vemo_sync_core::SyncDb& db, const MailKeys& keys) -> AppResult<json> {
    auto found = attachments::attachment_keys(db, keys, message_id, ids);
    if (!found) return app_fail(std::move(found.error()));
    return attachments::to_json(*found);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_migration_seal(S& state, const app_lib::Request& request) {
  auto raw = raw_request(request, "x-attachment-id");
  if (!raw) co_return Reply::failure(std::move(raw.error()));
  auto encoded = request_header(request, "x-attachment-name");
  if (!encoded) co_return Reply::failure(std::move(encoded.error()));
  auto name = utf8_base64(*encoded);
  if (!name) co_return Reply::failure(std::move(name.error()));
  auto work = [body = raw->body, id = std::move(raw->header), name = std::move(*name)](
                  vemo_sync_core::SyncDb&, const MailKeys& keys) mutable -> Reply {
    auto planned = attachment_migration::plan_migration(keys, id, body, name);
    wipe(name);
    if (!planned) return Reply::failure(planned.error().to_string());
    return sealed_frame(attachment_migration::to_json(planned->fields), planned->plan, body);
  };
  auto pending = with_mail_reply(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_migration_verify(S& state, const app_lib::Request& request) {
  auto raw = raw_request(request, "x-attachment-id");
  if (!raw) co_return Reply::failure(std::move(raw.error()));
  auto ack = request_header(request, "x-attachment-ack");
  if (!ack) co_return Reply::failure(std::move(ack.error()));
  auto version_text = request_header(request, "x-attachment-key-version");
  if (!version_text) co_return Reply::failure(std::move(version_text.error()));
  auto version = attachment_migration::parse_key_version(*version_text);
  if (!version) co_return Reply::failure("x-attachment-key-version isn't a version");
  auto sha256 = request_header(request, "x-attachment-sha256");
  if (!sha256) co_return Reply::failure(std::move(sha256.error()));
  auto work = [body = raw->body, id = std::move(raw->header), ack = std::move(*ack),
               version = *version, sha256 = std::move(*sha256)](
                  vemo_sync_core::SyncDb&, const MailKeys& keys) -> AppResult<json> {
    return attachment_migration::to_json(
        attachment_migration::verify_migrated(keys, id, ack, version, body, sha256));
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
asio::awaitable<Reply> mail_local_attachments(S& state, std::optional<std::string> query,
                                              std::optional<app_lib::Kind> kind,
                                              std::optional<app_lib::Sort> sort,
                                              std::optional<std::uint32_t> page,
                                              std::optional<std::uint32_t> per_page) {
  const std::uint32_t size = clamp_per_page(per_page);  // before the unlock check
  std::optional<attachment_kind::Kind> want;
  if (kind) want = static_cast<attachment_kind::Kind>(*kind);  // same members, same order
  auto work = [query = std::move(query), want,
               order = to_sort(sort.value_or(app_lib::Sort::Newest)), page = page.value_or(0), size,
               cutoff = archive_cutoff()](vemo_sync_core::SyncDb& db, const MailKeys& keys) {
    return attachments_list::list(db, keys, cutoff, query, want, order, page, size);
  };
  auto pending = with_mail(state, std::move(work));
  co_return co_await std::move(pending);
}

template <class S>
std::vector<app_lib::CommandEntry> file_command_rows() {
  using app_lib::Arg;
  using app_lib::Req;
  using app_lib::State;
  using app_lib::task_command;
  using OptU32 = std::optional<std::uint32_t>;
  return {
      task_command("mail_seal_attachment", mail_seal_attachment<S>, State<S>{}, Req{}),
      task_command("mail_open_attachment", mail_open_attachment<S>, State<S>{}, Req{}),
      task_command("mail_attachment_keys", mail_attachment_keys<S>, State<S>{},
                   Arg<std::string>{"message_id"}, Arg<std::vector<std::string>>{"ids"}),
      task_command("mail_migration_seal", mail_migration_seal<S>, State<S>{}, Req{}),
      task_command("mail_migration_verify", mail_migration_verify<S>, State<S>{}, Req{}),
      task_command(
          "mail_local_attachments", mail_local_attachments<S>, State<S>{},
          Arg<std::optional<std::string>>{"query"}, Arg<std::optional<app_lib::Kind>>{"kind"},
          Arg<std::optional<app_lib::Sort>>{"sort"}, Arg<OptU32>{"page"}, Arg<OptU32>{"per_page"}),
  };
}

}  // namespace vemo::local_mail::commands
