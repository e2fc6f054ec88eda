// The window's file dialogs: the native save dialog of the backup export, and the test window's
// scripted answer to the page's file input.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/dialog/dialog.h"

namespace trelm::platform {

// GtkFileChooserNative (through the desktop portal where there is one), shown on the GTK loop
// while the asking worker waits; each request has its own dialog.
std::shared_ptr<SaveDialog> gtk_save_dialog();

// The window the dialogs of calls from `label` are attached to; main loop only. Forgotten by
// itself when the window goes.
void set_dialog_parent(const std::string& label, GtkWindow* window);

// Answers every file chooser the page opens with `answer`: a path, or "cancel".
void answer_file_choosers(WebKitWebView* view, std::string answer);

}  // namespace trelm::platform
