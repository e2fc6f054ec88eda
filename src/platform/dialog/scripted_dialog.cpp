// The test shells' dialogs: answers from the command line, and the log of what was asked.
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/dialog/dialog.h"

namespace trelm::platform {
namespace {

// Keeps the script unchanged, so every request gets the same kind of answer; a set answer wins
// over a set folder.
class ScriptedSaveDialog final : public SaveDialog {
public:
    explicit ScriptedSaveDialog(ScriptedSaveAnswer script) : script_(std::move(script)) {}

    SaveDialogAnswer ask(const SaveDialogRequest& request) override {
        if (script_.answer) {
            // The exact text "cancel" always cancels, so it can never be chosen as a file name.
            if (*script_.answer == "cancel") return SaveDialogAnswer::cancelled();
            return SaveDialogAnswer::chosen(*script_.answer);
        }
        // With folder /tmp/out and proposed name backup.zip, the answer is /tmp/out/backup.zip.
        if (script_.folder) return SaveDialogAnswer::chosen((*script_.folder / request.proposed_name).string());
        return SaveDialogAnswer::cancelled();
    }

private:
    ScriptedSaveAnswer script_;
};

class LoggedSaveDialog final : public SaveDialog {
public:
    LoggedSaveDialog(std::shared_ptr<SaveDialog> inner, std::filesystem::path file)
        : inner_(std::move(inner)), file_(std::move(file)) {}

    // The line is written before `inner` is asked, so a request is logged even while a dialog
    // stays open.
    SaveDialogAnswer ask(const SaveDialogRequest& request) override {
        nlohmann::ordered_json line = {{"title", request.title},
                                       {"filter", request.filter_name},
                                       {"extensions", request.extensions},
                                       {"proposedName", request.proposed_name},
                                       {"window", request.window}};
        // Indent -1 keeps the object on one line; replace turns bad UTF-8 in a field into U+FFFD
        // instead of throwing.
        std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        {
            std::lock_guard lock(mutex_);
            // Opened per request for appending, close-on-exec; when opening fails the line is lost
            // but the request still goes on.
            if (std::FILE* out = std::fopen(file_.c_str(), "ae")) {
                std::fwrite(text.data(), 1, text.size(), out);
                std::fclose(out);
            }
        }
        // Asked outside the lock, so a long-open dialog never holds back other threads' log lines.
        return inner_->ask(request);
    }

private:
    std::shared_ptr<SaveDialog> inner_;
    std::filesystem::path file_;
    // Serializes only the file append, so lines from concurrent worker threads do not interleave.
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<SaveDialog> scripted_save_dialog(ScriptedSaveAnswer script) {
    return std::make_shared<ScriptedSaveDialog>(std::move(script));
}

std::shared_ptr<SaveDialog> logged_save_dialog(std::shared_ptr<SaveDialog> inner, std::filesystem::path file) {
    return std::make_shared<LoggedSaveDialog>(std::move(inner), std::move(file));
}

}  // namespace trelm::platform
