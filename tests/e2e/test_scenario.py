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

import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_steam import FakeSteam, owned  # noqa: E402
from test_scan import make_steam  # noqa: E402
from webdriver import ELEMENT_KEY, TAB, WebDriverError, driven_window, isolated_environment  # noqa: E402

STEAM_ID = "76561197960265729"
KEY = "0123456789abcdef0123456789abcdef"
SHORT_ID = STEAM_ID[:-1]
SHORT_ID_MESSAGE = ("Identifiant incomplet : il doit compter 17 chiffres. Vous pouvez aussi coller "
                    "l’adresse de votre page de profil.")
GAMES = {10: "Portal", 20: "Celeste", 30: "Hades", 40: "Tunic", 50: "Outer Wilds"}
KEY_IN_MEMORY = "Gardée en mémoire jusqu’à la fermeture de Trelm. Elle n’est jamais affichée."
SYNCING = "Mise à jour de la bibliothèque Steam…"
SYNCED = "Bibliothèque Steam à jour."


class StepFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise StepFailed(message)


def xpath_text(text):
    """An XPath literal for a French text (they hold apostrophes, never double quotes)."""
    return '"' + text + '"'


# ---------------------------------------------------------------------------------------------
# Finding things by what a person sees


class Page:
    def __init__(self, session):
        self.s = session

    def element(self, value):
        return value[ELEMENT_KEY] if isinstance(value, dict) else None

    def heading(self):
        return self.s.execute("const h = document.querySelector('main h1'); return h ? h.textContent.trim() : null;")

    def wait_heading(self, title, seconds=30):
        return self.s.wait_until(f"the heading {title!r}", lambda: self.heading() == title, seconds)

    def click(self, element):
        # WebKitWebDriver refuses a click on an element outside the view rather than scroll to it.
        self.s.execute("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT_KEY: element})
        self.s.click(element)

    def button(self, name):
        return self.s.find_xpath(f"//button[normalize-space(.)={xpath_text(name)}]")

    def wait_button(self, name, seconds=20):
        return self.s.wait_until(f"the button {name!r}", lambda: self.button(name), seconds)

    def link(self, name):
        return self.s.find_xpath(f"//a[@aria-label={xpath_text(name)} or normalize-space(.)={xpath_text(name)}]")

    def field(self, label):
        """The control of the label that reads exactly label."""
        return self.element(self.s.execute(
            "const label = [...document.querySelectorAll('label')]"
            "  .find((l) => l.textContent.trim() === arguments[0]);"
            "return label ? label.control : null;", label))

    def row_text(self, label):
        """The whole text of the settings row whose label reads label."""
        return self.s.execute(
            "const label = [...document.querySelectorAll('.set-label')]"
            "  .find((l) => l.textContent.trim() === arguments[0]);"
            "const row = label && label.closest('.set-row');"
            "return row ? row.innerText.replace(/\\s+/g, ' ').trim() : null;", label)

    def focused(self):
        """What has the focus, by the name a person would give it, and how it is marked."""
        return self.s.execute("""
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            const style = getComputedStyle(e);
            const box = e.getBoundingClientRect();
            return {
                name: e.getAttribute('aria-label') || e.textContent.trim() || e.getAttribute('placeholder') || e.tagName,
                outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
                shadow: style.boxShadow !== 'none',
                onScreen: box.width > 1 && box.height > 1 && box.top >= 0 && box.left >= 0
                          && box.bottom <= innerHeight && box.right <= innerWidth,
            };
        """)

    def chip(self):
        return self.s.execute("const c = document.querySelector('header .sync'); return c ? c.textContent.trim() : null;")


# ---------------------------------------------------------------------------------------------
# axe-core, run inside the window

AXE_RUN = """
const done = arguments[arguments.length - 1];
const targets = (rule) => rule.nodes.map((node) => node.target.join(' ')).join(', ');
axe.run(document).then(
    (result) => done({
        passes: result.passes.map((rule) => rule.id),
        incomplete: result.incomplete.map((rule) => `${rule.id} (${targets(rule)})`),
        violations: result.violations.map((rule) => ({
            id: rule.id, impact: rule.impact, help: rule.help,
            nodes: rule.nodes.map((node) => ({target: node.target.join(' '), summary: node.failureSummary})),
        })),
    }),
    (failure) => done({error: String(failure)}));
"""


def run_axe(session, axe_source):
    # The script arrives through the driver, which the page's security policy does not govern;
    # a <script> element carrying it would be refused.
    if session.execute("return typeof window.axe;") != "object":
        session.execute(axe_source + "\nreturn typeof window.axe;")
    result = session.execute_async(AXE_RUN)
    if "error" in result:
        raise StepFailed(f"axe-core failed to run: {result['error']}")
    return result


def describe_violations(violations):
    lines = []
    for v in violations:
        lines.append(f"{v['id']} ({v['impact']}): {v['help']}")
        for node in v["nodes"]:
            lines.append(f"    {node['target']}: {node['summary']}".replace("\n", " / "))
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# The walk


class Scenario:
    def __init__(self, session, fake, home, artifacts, axe_source):
        self.s = session
        self.page = Page(session)
        self.fake = fake
        self.home = home
        self.artifacts = artifacts
        self.axe_source = axe_source
        self.other_steam = os.path.join(home, "AutreSteam")

    def answer(self, *script):
        with self.fake.lock:
            self.fake.script = list(script)

    def settle(self):
        """Waits for the fonts, any entrance animation and two frames, so that what is judged or
        pictured is what a person sees once the screen has come to rest."""
        self.s.execute_async("""
            const done = arguments[0];
            const ending = () => document.getAnimations()
                .filter((animation) => animation.effect && animation.effect.getTiming().iterations !== Infinity)
                .map((animation) => animation.finished.catch(() => {}));
            document.fonts.ready
                .then(() => Promise.all(ending()))
                .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
        """)

    def picture(self, name):
        self.settle()
        png = self.s.screenshot(os.path.join(self.artifacts, name))
        expect(png[:8] == b"\x89PNG\r\n\x1a\n", f"{name} is not a PNG")

    def axe(self, where):
        self.settle()
        result = run_axe(self.s, self.axe_source)
        violations = result["violations"]
        expect(not violations, f"axe-core on {where}:\n" + describe_violations(violations))
        print(f"  axe-core: {len(result['passes'])} rules passed, none violated"
              + (f"; left undecided: {', '.join(result['incomplete'])}" if result["incomplete"] else ""))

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
    return isolated_environment(home, TZ="Europe/Paris")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--window", required=True, help="the test build of the window program")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--axe", required=True, help="axe.min.js")
    parser.add_argument("--artifacts", required=True)
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    with open(options.axe, encoding="utf-8") as f:
        axe_source = f.read()

    failures = []
    fake = FakeSteam()
    fake.script = [{"status": 500}]
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-") as tmp:
        home = os.path.realpath(tmp)
        env = build_home(home)
        endpoints = fake.endpoints(home)
        try:
            with driven_window(options.driver, os.path.join(options.artifacts, "webdriver-scenario.log"),
                               options.window, env=env,
                               args=("--automation", "--endpoints", endpoints, "--vault", "unavailable")) as session:
                session.set_script_timeout(30_000)
                scenario = Scenario(session, fake, home, options.artifacts, axe_source)
                for step, blocking in Scenario.STEPS:
                    try:
                        step(scenario)
                        print(f"ok    {step.__name__}")
                    except (StepFailed, WebDriverError) as failure:
                        failures.append(step.__name__)
                        print(f"FAIL  {step.__name__}: {failure}")
                        if blocking:
                            session.screenshot(os.path.join(options.artifacts, "scenario-failure.png"))
                            print("      the walk stops here; the page is in scenario-failure.png")
                            break
        except WebDriverError as failure:
            failures.append("session")
            print(f"FAIL  the window could not be driven: {failure}")
        finally:
            fake.close()

    if failures:
        print(f"failed: {', '.join(failures)}; driver log in {os.path.join(options.artifacts, 'webdriver-scenario.log')}")
        return 1
    print(f"the scenario passed; pictures in {options.artifacts}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
