// trelm-install-update PACKAGE SIGNATURE VERSION: the package's install tool, run as root by
// pkexec. It trusts nothing the person's side computed: the package and its minisign signature
// are checked here, with the release key built into the tool (it takes no key argument), before
// apt-get is run on the checked copy.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>

#include "install_check.h"

#ifndef TRELM_UPDATE_PUBKEY
#error "TRELM_UPDATE_PUBKEY comes from the build settings"
#endif

int main(int argc, char** argv) {
    umask(077);
    trelm::install_update::Outcome outcome;
    if (sodium_init() < 0) {
        outcome = {trelm::install_update::status_unreadable, "libsodium indisponible"};
    } else {
        trelm::install_update::Settings settings;
        settings.pubkey = TRELM_UPDATE_PUBKEY;
        outcome = trelm::install_update::install_update({argv + 1, argv + argc}, settings);
    }
    if (outcome.status != 0) std::fprintf(stderr, "trelm-install-update : %s\n", outcome.message.c_str());
    return outcome.status;
}
