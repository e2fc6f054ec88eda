// The save dialog, as the backup export asks for it. The window's dialog runs on the GTK loop
// while the asking thread waits; the test shells answer from their options and can log each
// request. `ask` is called from worker threads only, never from the loop thread, and may block
// for as long as the person keeps the dialog open; it holds no lock meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelm::platform {

struct SaveDialogRequest {
    std::string title;
    std::string filter_name;
    std::vector<std::string> extensions;  // without the dot
    std::string proposed_name;
    std::string window;  // the calling window's label; "" for none
};

struct SaveDialogAnswer {
    enum class Kind { Chosen, NotLocal, Cancelled };
    Kind kind = Kind::Cancelled;
    std::string path;  // for Chosen: the path as the dialog gave it

    static SaveDialogAnswer chosen(std::string path) { return {Kind::Chosen, std::move(path)}; }
    static SaveDialogAnswer not_local() { return {Kind::NotLocal, {}}; }
    static SaveDialogAnswer cancelled() { return {Kind::Cancelled, {}}; }
};

class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual SaveDialogAnswer ask(const SaveDialogRequest& request) = 0;
};

// What the test shells were told to answer.
struct ScriptedSaveAnswer {
    std::optional<std::string> answer;            // a path, or "cancel"
    std::optional<std::filesystem::path> folder;  // the proposed name accepted in this folder
};

// Answers every request from the script; with neither an answer nor a folder, the person
// closes the dialog.
std::shared_ptr<SaveDialog> scripted_save_dialog(ScriptedSaveAnswer script);

// Appends one JSON line per request to `file` (keys: title, filter, extensions, proposedName,
// window), then asks `inner`.
std::shared_ptr<SaveDialog> logged_save_dialog(std::shared_ptr<SaveDialog> inner, std::filesystem::path file);

}  // namespace trelm::platform
