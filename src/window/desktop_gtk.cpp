/*
 * Moves the save dialog and clipboard work onto GLib's default main context and hands each result
 * back to the calling thread. The public methods wrap their GTK calls in a job for on_gtk_thread,
 * which queues it and blocks on a future. A job may therefore capture the caller's arguments by
 * reference: they outlive it, because the caller is still waiting.
 */
#include "src/window/desktop_gtk.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace window {
namespace {

// Runs `job` on the main context's thread and waits for it; runs it at once when called
// there already.
template <class T>
T on_gtk_thread(std::function<T()> job) {
  if (g_main_context_is_owner(g_main_context_default())) return job();
  struct Call {
    std::function<T()> job;
    std::promise<T> done;
  };
  // The record is freed by the destroy callback below. The future has to be taken before the job
  // is queued, since the record may already be gone when the invocation returns.
  auto* call = new Call{std::move(job), {}};
  auto answer = call->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->done.set_value(c->job());
        // Keeps the job from running again, which would set the promise twice and throw.
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer data) { delete static_cast<Call*>(data); });
  return answer.get();
}

// The active toplevel, or null, in which case the dialog opens without a parent.
GtkWindow* active_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) found = GTK_WINDOW(w->data);
  }
  g_list_free(windows);
  return found;
}

}  // namespace

std::optional<std::filesystem::path> DesktopSaveDialog::choose(
    const app_lib::plugins::SaveDialogOptions& options) {
  return on_gtk_thread<std::optional<std::filesystem::path>>(
      [&options]() -> std::optional<std::filesystem::path> {
        const std::string title = options.title.value_or("Save");
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            title.c_str(), active_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (options.default_path) {
          const std::filesystem::path suggested(*options.default_path);
          // Only an absolute path sets the folder: "/tmp/notes.txt" suggests /tmp and notes.txt,
          // while "notes.txt" suggests just the name.
          if (suggested.has_parent_path() && suggested.is_absolute()) {
            gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
          }
          gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
        }
        std::optional<std::filesystem::path> chosen;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
          if (char* name = gtk_file_chooser_get_filename(chooser)) {
            chosen = std::filesystem::path(name);
            g_free(name);
          }
        }
        g_object_unref(dialog);
        return chosen;
      });
}

std::optional<std::string> DesktopClipboard::read_text() {
  return on_gtk_thread<std::optional<std::string>>([]() -> std::optional<std::string> {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    char* text = gtk_clipboard_wait_for_text(board);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

std::expected<void, std::string> DesktopClipboard::write_text(const std::string& text) {
  return on_gtk_thread<std::expected<void, std::string>>(
      [&text]() -> std::expected<void, std::string> {
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
        // Asks for the text to stay available after the program exits.
        gtk_clipboard_store(board);
        return {};
      });
}

}  // namespace window
