"""A large Steam account in the real window: the fake Steam Web API owns N games, the page connects
and loads them. Shared by the end-to-end test of large libraries and the bridge benchmark.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

from fake_steam import owned  # noqa: E402

STEAM_ID = "76561197960265729"
OTHER_STEAM_ID = "76561197960265730"
KEY = "0123456789abcdef0123456789abcdef"

# Accents, typographic apostrophes and characters beyond Latin-1, as real titles have them.
TITLES = ("L’Été de Léa", "Œuvre d’art nº {n}", "Château « Brûlé »", "Ça ira — épisode {n}", "Noël à Zürich")


def title(app_id):
    index = app_id // 10
    return TITLES[index % len(TITLES)].format(n=index) + f" {app_id}"


def owned_games(count):
    """The GetOwnedGames body of an account of count games (app ids 10, 20, …)."""
    return owned(*({"appid": 10 * i, "name": title(10 * i), "playtime_forever": i % 600}
                   for i in range(1, count + 1)))


# The page's library store, found through React's own records of the mounted tree: the state the
# library page shows, read without a hook of its own in the page.
FIND_STORE = """
const findStore = () => {
    const root = document.getElementById('root') || document.body;
    const seen = new Set();
    for (const element of [root, ...root.querySelectorAll('*')]) {
        const key = Object.keys(element).find((name) => name.startsWith('__reactFiber$'));
        for (let fiber = key && element[key]; fiber; fiber = fiber.return) {
            if (seen.has(fiber)) break;
            seen.add(fiber);
            const value = fiber.memoizedProps && fiber.memoizedProps.value;
            if (value && typeof value.getSnapshot === 'function' && typeof value.synchronize === 'function')
                return value;
        }
    }
    return null;
};
"""

# What the page's library state holds: its status, the number of games and the titles of some.
LIBRARY_SEEN = FIND_STORE + """
const store = findStore();
if (!store) return null;
const state = store.getSnapshot().state;
if (state.status !== 'ready') return {status: state.status};
const games = state.library.games;
const byId = new Map(games.map((game) => [game.appId, game.title]));
return {status: 'ready', count: games.length, titles: arguments[0].map((id) => byId.get(id) ?? null)};
"""

# A second load: the page synchronises again and reads the library anew.
SYNCHRONIZE = FIND_STORE + """
const done = arguments[arguments.length - 1];
const store = findStore();
const before = store.getSnapshot().state.library;
// The scan that follows a synchronisation may still run; a new one would not start meanwhile.
store.waitForRefresh().then(() => store.synchronize()).then(() => {
    const state = store.getSnapshot().state;
    done({status: state.status, kept: state.library === before, updatedAt: state.library && state.library.updatedAt});
}, (failure) => done({failure: String(failure)}));
"""


class Connect:
    """The first start of the window up to the loaded library, as a person would walk it."""

    def __init__(self, session):
        self.s = session

    def heading(self):
        return self.s.execute("const h = document.querySelector('main h1'); return h ? h.textContent.trim() : null;")

    def wait_heading(self, wanted, seconds=60):
        return self.s.wait_until(f"the heading {wanted!r}", lambda: wanted(self.heading()) if callable(wanted)
                                 else self.heading() == wanted, seconds)

    def button(self, name):
        return self.s.find_xpath(f'//button[normalize-space(.)="{name}"]')

    def click(self, name, seconds=30):
        element = self.s.wait_until(f"the button {name!r}", lambda: self.button(name), seconds)
        self.s.execute("arguments[0].scrollIntoView({block: 'center'});",
                       {"element-6066-11e4-a52e-4f735466cecf": element})
        self.s.click(element)

    def field(self, label):
        value = self.s.execute(
            "const label = [...document.querySelectorAll('label')]"
            "  .find((l) => l.textContent.trim() === arguments[0]);"
            "return label ? label.control : null;", label)
        return next(iter(value.values())) if isinstance(value, dict) else None

    def connect_and_load(self, seconds=120):
        self.wait_heading("Bienvenue dans Trelm")
        self.s.send_keys(self.field("Identifiant Steam"), STEAM_ID)
        self.s.send_keys(self.field("Clé Web API"), KEY)
        self.click("Connecter")
        self.click("Garder la clé jusqu’à la fermeture")
        self.wait_heading("Compte Steam connecté")
        self.click("Charger mes jeux")
        self.wait_heading(lambda heading: (heading or "").startswith("Bibliothèque"), seconds)

    def library(self, app_ids=()):
        return self.s.execute(LIBRARY_SEEN, list(app_ids))

    def synchronize(self):
        return self.s.execute_async(SYNCHRONIZE)
