#!/usr/bin/env python3
"""Large accounts in the real window: 10,000 and then 50,000 games (titles with accents and
typographic apostrophes) connect, synchronise and load against the loopback fake of the Steam Web
API. The window must stay up, the page's library state must hold every game with its title as
sent, and a second load must work. While the 50,000-game answer crosses the bridge, 20 short
commands sent at the same moment must all be answered, as each is ready rather than behind the
large one, and an accountChanged answer must still arrive as the error object.

Each account runs in its own window on a fresh HOME. Exit status 1 on any failure.
"""

import argparse
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from large_library import KEY, OTHER_STEAM_ID, STEAM_ID, Connect, owned_games, title  # noqa: E402
from fake_steam import FakeSteam  # noqa: E402
from webdriver import WebDriverError, driven_window, isolated_environment, print_log_end  # noqa: E402


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


# Short commands and the answer each must bring, sent beside the large one.
SHORT = [
    ("get_demo_availability", {}, False),
    ("get_key_state", {}, "memory"),
    ("get_account_status", {}, {"launchSource": "steam", "steamId": STEAM_ID}),
    ("validate_steam_id", {"input": STEAM_ID}, STEAM_ID),
]

CROSSING = """
const [steamId, otherSteamId, short] = arguments;
const done = arguments[arguments.length - 1];
// Through the page's own command client, as {ok: VALUE} or {error: VALUE} once settled.
const call = (cmd, args) => window.__TRELM_INVOKE__(cmd, args).then(
    (value) => ({ok: value}),
    (error) => (error instanceof Error ? {thrown: String(error)} : {error}));
const order = [];
const large = call('get_library', {source: 'steam', expectedSteamId: steamId}).then((reply) => {
    order.push('library');
    return reply.ok ? {count: reply.ok.games.length} : {error: reply.error};
});
const shorts = [];
for (let i = 0; i < 20; i += 1) {
    const [cmd, args] = short[i % short.length];
    shorts.push(call(cmd, args).then((reply) => { order.push(i); return reply; }));
}
const changed = call('get_library', {source: 'steam', expectedSteamId: otherSteamId}).then((reply) => {
    order.push('changed');
    return reply;
});
Promise.all([large, Promise.all(shorts), changed]).then(
    ([large, shorts, changed]) => done({large, shorts, changed, order}),
    (failure) => done({failure: String(failure)}));
"""


def loads_again(connect, fake, count):
    asked = len(fake.seen)
    seen = connect.synchronize()
    # Steam asked again and a library ready after it: an answer equal to the library shown (the sync
    # time is written in whole seconds) rightly keeps the shown object, so its identity proves nothing.
    expect(seen.get("status") == "ready" and len(fake.seen) > asked,
           f"the second load did not end with a library read again from Steam: {seen!r}")
    check_library(connect, count, "after the second load")


def check_library(connect, count, what):
    sample = [10, 20, 30, 40, 50, 10 * (count // 2), 10 * count]
    seen = connect.s.wait_until(f"the library of {count} games {what}", lambda: connect.library(sample),
                                until=lambda seen: seen and seen.get("status") == "ready")
    expect(seen["count"] == count, f"the page holds {seen['count']} games {what}, expected {count}")
    expected = [title(app_id) for app_id in sample]
    expect(seen["titles"] == expected, f"titles {what}: {seen['titles']!r}, expected {expected!r}")


def check_crossing(connect, count):
    short = [[cmd, args] for cmd, args, _ in SHORT]
    seen = connect.s.execute_async(CROSSING, STEAM_ID, OTHER_STEAM_ID, short)
    expect("failure" not in seen, f"a call failed on the page: {seen.get('failure')}")
    expect(seen["large"] == {"count": count}, f"the large answer read {seen['large']!r}")
    for i, reply in enumerate(seen["shorts"]):
        wanted = SHORT[i % len(SHORT)]
        expect(reply == {"ok": wanted[2]}, f"short command {i} ({wanted[0]}) answered {reply!r}")
    error = seen["changed"].get("error")
    expect(isinstance(error, dict) and error.get("kind") == "accountChanged" and isinstance(error.get("message"), str),
           f"the answer for another account read {seen['changed']!r}")
    order = seen["order"]
    expect(sorted(map(str, order)) == sorted(["library", "changed", *map(str, range(20))]), f"answered {order!r}")
    # Answered as each is ready: the short ones do not queue behind the large one.
    expect(order.index("library") > 0, f"every short command waited for the large answer: {order!r}")
    print(f"  order of completion: {order}")


def run_account(options, count):
    fake = FakeSteam()
    fake.script = [{"body": owned_games(count)}]
    failures = []
    with tempfile.TemporaryDirectory(prefix="trelm-e2e-large-", ignore_cleanup_errors=True) as tmp:
        home = os.path.realpath(tmp)
        endpoints = fake.endpoints(home)
        log = os.path.join(options.artifacts, f"webdriver-large-{count}.log")
        try:
            with driven_window(options.driver, log, options.window, env=isolated_environment(home),
                               args=("--automation", "--endpoints", endpoints, "--vault", "unavailable")) as session:
                session.set_script_timeout(120_000)
                connect = Connect(session)
                checks = [
                    ("connects, synchronises and loads", lambda: (connect.connect_and_load(),
                                                                   check_library(connect, count, "after the first load"))),
                    ("loads a second time", lambda: loads_again(connect, fake, count)),
                ]
                if count >= 50_000:
                    checks.append(("answers short commands while the large answer crosses",
                                   lambda: check_crossing(connect, count)))
                checks.append(("the window is still up", lambda: expect(session.execute("return 1;") == 1, "no page")))
                for name, check in checks:
                    try:
                        check()
                        print(f"ok    {count} games: {name}")
                    except (CheckFailed, WebDriverError) as failure:
                        failures.append(f"{count} games: {name}")
                        print(f"FAIL  {count} games: {name}: {failure}")
                        session.screenshot(os.path.join(options.artifacts, f"large-{count}-failure.png"))
                        break
        except WebDriverError as failure:
            failures.append(f"{count} games: session")
            print(f"FAIL  {count} games: the window could not be driven: {failure}")
        finally:
            fake.close()
    if failures:
        print_log_end(log)
    expect_key = all(seen["key"] == KEY for seen in fake.seen)
    if not expect_key:
        failures.append(f"{count} games: key")
        print(f"FAIL  {count} games: Steam was asked without the key: {fake.seen!r}")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--window", required=True, help="the test build of the window program")
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--counts", default="10000,50000")
    options = parser.parse_args()
    os.makedirs(options.artifacts, exist_ok=True)
    failures = []
    for count in (int(text) for text in options.counts.split(",")):
        failures += run_account(options, count)
    if failures:
        print(f"failed: {', '.join(failures)}")
        return 1
    print("large libraries passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
