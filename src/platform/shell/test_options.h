// The options that point Trelm at fakes: outside-service addresses, the key vault, the save
// dialog's scripted answers, the release key and the installer launcher. Only the
// test shells (trelm-headless and the test build of the window) read them; the shipped window
// program is built without this file.
#pragma once

#include <string>

#include "app/app.h"
#include "app/result.h"

namespace trelm::platform {

// When argv[index] is one of these options, reads it and its value into platform, moves index
// onto that value and answers true; answers false for any other option. A missing or bad value
// is answered as the French problem to show.
Result<bool, std::string> take_test_option(int argc, char** argv, int& index, app::PlatformServices& platform);

}  // namespace trelm::platform
