#!/usr/bin/env python3
"""A first start in the real window, walked as a person would: the setup screen, a refused Steam
ID, the secure-store prompt, the first load (through a failed one and its error screen), the
header's chip and live region, then the settings page with a change of Steam folder and a scan.
The test build of the window meets the loopback fake of the Steam Web API and a fixture Steam
folder under a temporary HOME, with no secure store. axe-core checks the setup screen, the
prompt, the error screen and the settings page; the keyboard walk of the setup screen, its focus
marks and the live region's announcements are checked too.

The steps build on each other, so the first failing step ends the walk; checks that only read
the page (axe, keyboard, pictures) report and let the walk go on. Exit status 1 on any failure.
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_steam import FakeSteam, owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from webdriver import ELEMENT_KEY, TAB  # noqa: E402
from window_walk import KEY, STEAM_ID, Walk, expect, verdict, walk_options, walk_window, window_environment  # noqa: E402

SHORT_ID = STEAM_ID[:-1]
SHORT_ID_MESSAGE = ("Identifiant incomplet : il doit compter 17 chiffres. Vous pouvez aussi coller "
                    "l’adresse de votre page de profil.")
GAMES = {10: "Portal", 20: "Celeste", 30: "Hades", 40: "Tunic", 50: "Outer Wilds"}
KEY_IN_MEMORY = "Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée."
SYNCING = "Mise à jour de la bibliothèque Steam…"
SYNCED = "Bibliothèque Steam à jour."


# ---------------------------------------------------------------------------------------------
# The walk


class Scenario(Walk):
    def __init__(self, session, fake, home, artifacts, axe_source):
        super().__init__(session, artifacts, axe_source)
        self.fake = fake
        self.home = home
        self.other_steam = os.path.join(home, "AutreSteam")

    def answer(self, *script):
        with self.fake.lock:
            self.fake.script = list(script)

    # Each step: (function, blocking). A blocking step changes what the next ones see.

    def fresh_start_shows_the_setup_screen(self):
        self.page.wait_heading("Bienvenue dans Trelm")
        for label in ("Identifiant Steam", "Clé Web API"):
            expect(self.page.field(label) is not None, f"no field labelled {label!r}")
        expect(self.page.button("Connecter") is not None, "no button 'Connecter'")
        self.picture("setup.png")

    def setup_screen_passes_axe(self):
        self.axe("the setup screen")

    def setup_screen_is_walked_by_keyboard_with_visible_focus(self):
        self.s.execute("document.activeElement && document.activeElement.blur(); window.scrollTo(0, 0);")
        expected = ["Aller au contenu", "Trelm, retour à la bibliothèque", "Réglages",
                    "76561198…", "32 caractères", "Connecter"]
        walked, unmarked, hidden = [], [], []
        for _ in expected:
            self.s.press(TAB)
            focused = self.s.wait_until("the focus to move", self.page.focused)
            walked.append(focused["name"])
            if not (focused["outline"] or focused["shadow"]):
                unmarked.append(focused["name"])
            if not focused["onScreen"]:
                hidden.append(focused["name"])
        expect(walked == expected, f"Tab walked {walked!r}, expected {expected!r}")
        expect(not unmarked, f"focused without outline or ring: {unmarked!r}")
        expect(not hidden, f"focused while off screen: {hidden!r}")

    def wrong_steam_id_shows_its_message_and_keeps_the_key(self):
        steam_id, key = self.page.field("Identifiant Steam"), self.page.field("Clé Web API")
        self.s.send_keys(steam_id, SHORT_ID)
        self.s.send_keys(key, KEY)
        self.page.click(self.page.button("Connecter"))
        expected = {"text": SHORT_ID_MESSAGE, "invalid": "true", "focused": True}
        # The focus moves once the form is usable again, a moment after the error shows.
        self.s.wait_until("the Steam ID field's error and focus", lambda: self.s.execute(
            "const field = arguments[0];"
            "const ids = (field.getAttribute('aria-describedby') || '').split(' ');"
            "const error = ids.map((id) => document.getElementById(id)).find((e) => e && e.getAttribute('role') === 'alert');"
            "return error ? {text: error.textContent.trim(), invalid: field.getAttribute('aria-invalid'),"
            "                focused: document.activeElement === field} : null;", {ELEMENT_KEY: steam_id}),
            until=lambda seen: seen == expected)
        expect(self.s.property(key, "value") == KEY, "the key field lost the key after a refused Steam ID")
        expect(self.fake.seen == [], "Steam was asked something before the Steam ID was valid")

    def valid_id_without_secure_store_opens_the_prompt(self):
        steam_id, key = self.page.field("Identifiant Steam"), self.page.field("Clé Web API")
        self.s.clear(steam_id)
        self.s.send_keys(steam_id, STEAM_ID)
        self.page.click(self.page.button("Connecter"))
        keep = self.page.wait_button("Garder la clé jusqu’à la fermeture")
        prompt = self.s.execute(
            "const box = arguments[0].closest('[role=alert]'); return box ? box.textContent : null;", {ELEMENT_KEY: keep})
        expect(prompt and "Le coffre sécurisé du système n’est pas disponible." in prompt and f"Compte : {STEAM_ID}" in prompt,
               f"the prompt reads {prompt!r}")
        expect(self.s.property(key, "value") == "", "the key field still holds the key once sent")
        self.s.wait_until("the focus on the keep button",
                          lambda: self.s.execute("return document.activeElement === arguments[0];", {ELEMENT_KEY: keep}))

    def prompt_passes_axe(self):
        self.axe("the secure-store prompt")

    def keeping_the_key_connects_and_the_gate_shows_the_first_load(self):
        self.page.click(self.page.button("Garder la clé jusqu’à la fermeture"))
        self.page.wait_heading("Compte Steam connecté")
        # Everything said in the live region from here on.
        self.s.execute("""
            window.__heard = [];
            const hear = () => {
                const region = document.querySelector('header.top ~ [aria-live]');
                const text = region ? region.textContent : null;
                if (text !== null && window.__heard[window.__heard.length - 1] !== text) window.__heard.push(text);
            };
            hear();
            new MutationObserver(hear).observe(document.body, {subtree: true, childList: true, characterData: true});
        """)

    def a_failed_first_load_shows_the_error_screen(self):
        self.answer({"status": 500})
        self.page.click(self.page.button("Charger mes jeux"))
        self.page.wait_heading("Impossible d’afficher la bibliothèque")
        # The scan that follows the failure offers the installed games instead.
        self.page.wait_button("Voir les 3 jeux installés")
        expect(self.page.button("Réessayer") is not None, "no 'Réessayer' on the error screen")
        self.picture("error.png")

    def error_screen_passes_axe(self):
        self.axe("the error screen")

    def retrying_loads_the_library_and_the_chip_says_up_to_date(self):
        self.answer({"body": owned(*({"appid": i, "name": n, "playtime_forever": 60} for i, n in GAMES.items()))})
        self.page.click(self.page.button("Réessayer"))
        self.s.wait_until("the library page", lambda: (self.page.heading() or "").startswith("Bibliothèque"), 30)
        chip = self.s.wait_until("the header chip", lambda: (self.page.chip() or "").startswith("À jour · ") and self.page.chip())
        expect(len(self.fake.seen) == 2 and all(seen["key"] == KEY and STEAM_ID in seen["path"] for seen in self.fake.seen),
               f"Steam was asked {self.fake.seen!r}")
        print(f"  chip: {chip}")

    def live_region_announced_both_synchronisations(self):
        heard = self.s.wait_until("the last announcement",
                                  lambda: self.s.execute("return window.__heard[window.__heard.length - 1] === arguments[0]"
                                                         " && window.__heard;", SYNCED))
        expect(heard == ["", SYNCING, "", SYNCING, SYNCED], f"the live region said {heard!r}")

    def settings_show_the_account_and_the_key(self):
        self.page.click(self.page.link("Réglages"))
        self.page.wait_heading("Réglages")
        expect(self.s.execute("return location.pathname;") == "/reglages", "the settings are not at /reglages")
        account = self.s.wait_until("the account row", lambda: self.page.row_text("Identifiant"))
        expect(STEAM_ID in account, f"the account row reads {account!r}")
        self.s.wait_until("the key state", lambda: KEY_IN_MEMORY in (self.page.row_text("Clé Web API") or ""))
        self.s.wait_until("the installed count", lambda: "3 jeux installés connus pour ce compte." in (self.page.row_text("Dossier principal") or ""))
        self.picture("settings.png")

    def settings_page_passes_axe(self):
        self.axe("the settings page")

    def another_steam_folder_is_chosen_and_scanned(self):
        self.page.click(self.page.button("Choisir le dossier Steam"))
        folder = self.s.wait_until("the folder field", lambda: self.page.field("Dossier Steam"))
        self.s.send_keys(folder, self.other_steam)
        self.page.click(self.page.button("Enregistrer"))
        # The first folder's games stay as recorded: only a scan of their own folder marks them gone.
        wanted = ("Dossier choisi manuellement.", "Installations analysées.", "4 jeux installés connus pour ce compte.")
        self.s.wait_until("the chosen folder scanned", lambda: self.page.row_text("Dossier principal"),
                          until=lambda row: row and all(text in row for text in wanted) and "Enregistrer" not in row)
        # A game installed meanwhile shows only through a new scan.
        make_steam(self.home, [(self.other_steam, {40: (GAMES[40], 4000), 50: (GAMES[50], 5000)})])
        self.s.wait_until("the scan button", lambda: self.s.enabled(self.page.button("Analyser les installations")))
        self.page.click(self.page.button("Analyser les installations"))
        self.s.wait_until("the new count", lambda: "5 jeux installés connus pour ce compte." in (self.page.row_text("Dossier principal") or ""))

    STEPS = [
        (fresh_start_shows_the_setup_screen, True),
        (setup_screen_passes_axe, False),
        (setup_screen_is_walked_by_keyboard_with_visible_focus, False),
        (wrong_steam_id_shows_its_message_and_keeps_the_key, True),
        (valid_id_without_secure_store_opens_the_prompt, True),
        (prompt_passes_axe, False),
        (keeping_the_key_connects_and_the_gate_shows_the_first_load, True),
        (a_failed_first_load_shows_the_error_screen, True),
        (error_screen_passes_axe, False),
        (retrying_loads_the_library_and_the_chip_says_up_to_date, True),
        (live_region_announced_both_synchronisations, False),
        (settings_show_the_account_and_the_key, True),
        (settings_page_passes_axe, False),
        (another_steam_folder_is_chosen_and_scanned, True),
    ]


def build_home(home):
    """A Steam folder found by automatic detection (two libraries), and another one to choose."""
    root = os.path.join(home, ".local", "share", "Steam")
    make_steam(home, [(root, {10: (GAMES[10], 1000), 20: (GAMES[20], 2000)}),
                      (os.path.join(home, "disque", "SteamLibrary"), {30: (GAMES[30], 3000)})])
    make_steam(home, [(os.path.join(home, "AutreSteam"), {40: (GAMES[40], 4000)})])
    return window_environment(home)


def main():
    options = walk_options(__doc__, axe=True)

    fake = FakeSteam()
    fake.script = [{"status": 500}]
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        env = build_home(home)
        endpoints = fake.endpoints(home)
        try:
            failures = walk_window(options.driver, os.path.join(options.artifacts, "webdriver-scenario.log"),
                                   options.window, env, ("--automation", "--endpoints", endpoints, "--vault", "unavailable"),
                                   lambda session: Scenario(session, fake, home, options.artifacts, options.axe_source),
                                   Scenario.STEPS, os.path.join(options.artifacts, "scenario-failure.png"))
        finally:
            fake.close()
    return verdict(failures, f"the scenario passed; pictures in {options.artifacts}")


if __name__ == "__main__":
    sys.exit(main())
