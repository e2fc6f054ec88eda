#!/usr/bin/env python3
"""Many page answers in one window, against the game page's loopback fakes: bursts of short
commands through the page's own command client, each answer checked, then three game pages opened
in turn, round after round, then one more call. The window and its page must live through it all.

What it guards: reply values made in the window process's own script context were read by WebKit
under its context, and their storage was freed twice within a dozen game-page openings (the page
or window died with the allocator's panic). Exit status 1 on any failure.
"""

import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "headless"))

import test_game_page as game  # noqa: E402
from window_walk import STEAM_ID, expect, verdict, walk_options, walk_window  # noqa: E402

BURSTS = 6
CALLS = 400          # in each burst, eight in flight at once
ROUNDS = 10          # of the three game pages

# A short command and the answer it must bring every time.
SHORT = [
    ("get_key_state", {}, "memory"),
    ("get_account_status", {}, {"launchSource": "steam", "steamId": STEAM_ID}),
    ("validate_steam_id", {"input": STEAM_ID}, STEAM_ID),
    ("get_demo_availability", {}, False),
]

BURST = """
const [short, calls] = arguments;
const done = arguments[arguments.length - 1];
const wrong = [];
let next = 0;
const one = async () => {
    while (next < calls) {
        const i = next++;
        const [cmd, args, expected] = short[i % short.length];
        try {
            const value = await window.__TRELM_INVOKE__(cmd, args);
            if (JSON.stringify(value) !== JSON.stringify(expected) && wrong.length < 5) wrong.push({cmd, value});
        } catch (error) {
            if (wrong.length < 5) wrong.push({cmd, error: error instanceof Error ? String(error) : error});
        }
    }
};
Promise.all(Array.from({length: 8}, one)).then(() => done({wrong}), (failure) => done({failure: String(failure)}));
"""


class AnswersWalk(game.GamePageWalk):
    def burst(self):
        seen = self.s.execute_async(BURST, [list(entry) for entry in SHORT], CALLS)
        expect(seen == {"wrong": []}, f"a burst of {CALLS} calls brought {seen!r}")

    def bursts_of_short_commands_each_answered_right(self):
        for _ in range(BURSTS):
            self.burst()

    def three_game_pages_opened_in_turn(self):
        for _ in range(ROUNDS):
            for app_id in (game.MAIN, game.ABSENT, game.FAR):
                self.open_card(app_id, game.GAMES[app_id][0])
                self.back_to_shelf()

    def the_window_still_answers(self):
        self.burst()

    STEPS = [
        (game.GamePageWalk.connect_and_load, True),
        (bursts_of_short_commands_each_answered_right, True),
        (three_game_pages_opened_in_turn, True),
        (the_window_still_answers, True),
    ]


def main():
    options = walk_options(__doc__)
    services = game.Services()
    game.script_services(services)
    try:
        with tempfile.TemporaryDirectory(prefix="trelm-answers-", ignore_cleanup_errors=True) as tmp:
            home = os.path.realpath(tmp)
            env = game.build_home(home)
            handlers = game.Handlers(home, env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"])
            handlers.install()
            failures = walk_window(
                options.driver, os.path.join(options.artifacts, "webdriver-answers.log"), options.window, env,
                ("--automation", "--endpoints", services.endpoints(home), "--vault", "unavailable"),
                lambda session: AnswersWalk(session, services, handlers, options.artifacts, None),
                AnswersWalk.STEPS, os.path.join(options.artifacts, "answers-failure.png"), script_timeout=120_000,
                size=(1280, 900))
    finally:
        services.close()
    return verdict(failures, "the window lived through every answer")


if __name__ == "__main__":
    sys.exit(main())
